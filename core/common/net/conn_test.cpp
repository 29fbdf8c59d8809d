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
// Each over a raw stream the table can hold part-way.
testing_support::ConnPair pipePair() {
  auto [x, y, link] = testing_support::SplitPipe();
  return {x, y, link};
}
testing_support::ConnPair tcpPair() {
  auto [x, y] = testing_support::TcpPair();
  auto link = testing_support::SplitLink::Over(x, y);
  return {x, y, link};
}
testing_support::ConnPair bufferedPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  return {NewBufferedConn(x), NewBufferedConn(y), link};
}
testing_support::ConnPair refPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  auto held = std::make_shared<int>(0);
  return {NewRefConn(x, held), NewRefConn(y, held), link};
}

INSTANTIATE_TEST_SUITE_P(Streams, ConnContract,
                         ::testing::Values(ConnCase{"Pipe", pipePair, true}, ConnCase{"Tcp", tcpPair},
                                           ConnCase{"Buffered", bufferedPair, true}, ConnCase{"Ref", refPair, true}),
                         testing_support::CaseName);

testing_support::PacketPair udpPair() {
  auto a = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  auto b = *ListenUdp({*ParseIP("127.0.0.1"), 0});
  return {a, b, *a->LocalAddr().ip, *b->LocalAddr().ip};
}

// UDP datagrams arrive whole or not at all: nothing there to hold part-way.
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
