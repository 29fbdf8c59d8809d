// The stream contract (testing/conn_contract.hpp) for the two plain kinds: the in-memory pipe
// and loopback TCP; and the packet contract for the UDP socket.
#include <gtest/gtest.h>

#include "core/common/net/bindconn.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/refconn.hpp"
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

// The wrappers every accepted connection passes through, each on both ends of a pipe.
std::pair<ConnPtr, ConnPtr> bufferedPair() {
  auto [x, y] = Pipe();
  return {NewBufferedConn(x), NewBufferedConn(y)};
}
std::pair<ConnPtr, ConnPtr> refPair() {
  auto [x, y] = Pipe();
  auto held = std::make_shared<int>(0);
  return {NewRefConn(x, held), NewRefConn(y, held)};
}

INSTANTIATE_TEST_SUITE_P(Streams, ConnContract,
                         ::testing::Values(ConnCase{"Pipe", [] { return Pipe(); }, true},
                                           ConnCase{"Tcp", [] { return testing_support::TcpPair(); }},
                                           ConnCase{"Buffered", bufferedPair, true}, ConnCase{"Ref", refPair, true}),
                         testing_support::CaseName);

testing_support::PacketPair udpPair() {
  auto a = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  auto b = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  return {a, b, *a->LocalAddr().ip, *b->LocalAddr().ip};
}

// A packet connection bound to its peer, seen as a packet connection still.
testing_support::PacketPair boundPair() {
  auto p = udpPair();
  return {std::make_shared<BindPacketConn>(p.a, p.toB), std::make_shared<BindPacketConn>(p.b, p.toA), p.toA, p.toB};
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketConnContract,
                         ::testing::Values(PacketCase{"Udp", udpPair}, PacketCase{"Bound", boundPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::common::net
