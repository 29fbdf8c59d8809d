#include "tunstack/tcpnat.hpp"

#include <gtest/gtest.h>

namespace tunstack {
namespace {

using core::common::net::IP;
using core::common::net::IPv4;

AddrPort at(uint32_t ip, uint16_t port) { return {IP(IPv4(ip)), port}; }

TEST(TCPNat, PortsPerSourceAndDestination) {
  TCPNat nat;
  const auto src = at(0xc6120001, 40000), dst = at(0x01020304, 80);
  EXPECT_EQ(*nat.Lookup(src, dst), 10000);
  // The same pair again (a retransmitted SYN, the rest of the connection) shares the port.
  EXPECT_EQ(*nat.Lookup(src, dst), 10000);
  // The same source towards another destination is another connection.
  EXPECT_EQ(*nat.Lookup(src, at(0x01020305, 80)), 10001);
  auto back = nat.LookupBack(10000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Source, src);
  EXPECT_EQ(back->Destination, dst);
  EXPECT_FALSE(nat.LookupBack(10002));
  nat.Revoke(10000, *back);
  EXPECT_FALSE(nat.LookupBack(10000));
  EXPECT_EQ(nat.InUse(), 1u);
}

// A connection that is over keeps its port for its late segments, but a new connection from
// the same addresses (the client reused its port at once) gets a port of its own.
TEST(TCPNat, NewConnectionOnTheAddressesOfAFinishedOne) {
  TCPNat nat;
  const auto src = at(0xc6120001, 40000), dst = at(0x01020304, 80);
  ASSERT_EQ(*nat.Lookup(src, dst, true), 10000);
  EXPECT_EQ(*nat.Lookup(src, dst, true), 10000);  // a retransmitted SYN while it lives
  nat.Done(10000);
  EXPECT_EQ(*nat.Lookup(src, dst, false), 10000);  // a late segment of the old one
  EXPECT_EQ(*nat.Lookup(src, dst, true), 10001);
  EXPECT_EQ(*nat.Lookup(src, dst, false), 10001);
  // Revoking the old one leaves the new one's mapping alone.
  nat.Revoke(10000, *nat.LookupBack(10000));
  EXPECT_EQ(*nat.Lookup(src, dst, false), 10001);
  EXPECT_TRUE(nat.LookupBack(10001));
}

// Ports run from 10000 to 65535 and round again, skipping those still taken; with all taken
// the next connection fails instead of taking over a living one.
TEST(TCPNat, WrapsSkippingLivePortsAndFailsWhenFull) {
  TCPNat nat;
  const auto dst = at(0x01020304, 443);
  for (uint32_t i = 0; i < 65536 - 10000; ++i) {
    auto p = nat.Lookup(at(0x0a000000 + i, 1), dst);
    ASSERT_TRUE(p) << i;
    ASSERT_EQ(*p, 10000 + i);
  }
  auto full = nat.Lookup(at(0x0b000000, 1), dst);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ErrNoFreePort);
  // Freeing one port in the middle: the counter, back at 10000, finds that one.
  const uint16_t freed = 12345;
  nat.Revoke(freed, *nat.LookupBack(freed));
  auto again = nat.Lookup(at(0x0b000000, 1), dst);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, freed);
  EXPECT_EQ(nat.LookupBack(freed)->Source, at(0x0b000000, 1));
  // A revoke of the old session leaves the new one on that port alone.
  nat.Revoke(freed, TCPSession{at(0x0a000000 + (freed - 10000), 1), dst});
  EXPECT_TRUE(nat.LookupBack(freed));
}

}  // namespace
}  // namespace tunstack
