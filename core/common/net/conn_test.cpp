// The stream contract (testing/conn_contract.hpp) for the two plain kinds: the in-memory pipe
// and loopback TCP; and the packet contract for the UDP socket.
#include <gtest/gtest.h>

#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "testing/conn_contract.hpp"
#include "testing/conn_pair.hpp"

namespace core::common::net {
namespace {

using testing_support::ConnCase;
using testing_support::ConnContract;
using testing_support::PacketCase;
using testing_support::PacketConnContract;

const bool linked = testing_support::LinkConnContract();

INSTANTIATE_TEST_SUITE_P(Streams, ConnContract,
                         ::testing::Values(ConnCase{"Pipe", [] { return Pipe(); }, true},
                                           ConnCase{"Tcp", [] { return testing_support::TcpPair(); }}),
                         testing_support::CaseName);

testing_support::PacketPair udpPair() {
  auto a = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  auto b = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  return {a, b, *a->LocalAddr().ip, *b->LocalAddr().ip};
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketConnContract, ::testing::Values(PacketCase{"Udp", udpPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::common::net
