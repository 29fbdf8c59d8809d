// The contract every stream (net::Conn) and every packet connection (net::PacketConn) keeps,
// as one table of parameterised tests. Each implementation's test file adds itself with a
// factory of connected pairs over an in-memory pipe (or loopback sockets):
//
//   INSTANTIATE_TEST_SUITE_P(Tls, ConnContract, ::testing::Values(ConnCase{"Tls", makeTlsPair}),
//                            testing_support::CaseName);
//   const bool linked = testing_support::LinkConnContract();   // pulls the table's tests in
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"

namespace testing_support {

namespace net = core::common::net;

// A connected pair of streams: first the implementation under test, second its peer (the same
// kind, or whatever speaks its framing). Made on a thread outside the pool.
struct ConnCase {
  std::string name;
  std::function<std::pair<net::ConnPtr, net::ConnPtr>()> make;
  // Writing after the peer closed fails at once (an in-memory pipe); a socket may still take it.
  bool writeFailsOnceThePeerClosed = false;
  // The protocol can end one direction alone. Without it (WebSocket), CloseWrite does nothing
  // and both directions go on.
  bool halfClose = true;
};

// A connected pair of packet connections: first the one under test, second its peer, with the
// address each sends to so that the other receives.
struct PacketPair {
  net::PacketConnPtr a, b;
  net::AddrPort toA, toB;
};
struct PacketCase {
  std::string name;
  std::function<PacketPair()> make;
};

class ConnContract : public ::testing::TestWithParam<ConnCase> {
 protected:
  void SetUp() override;
  void TearDown() override;
  net::ConnPtr a, b;
};

class PacketConnContract : public ::testing::TestWithParam<PacketCase> {
 protected:
  void SetUp() override;
  void TearDown() override;
  PacketPair p;
};

// The test name of a case: its name.
std::string CaseName(const ::testing::TestParamInfo<ConnCase>& info);
std::string PacketCaseName(const ::testing::TestParamInfo<PacketCase>& info);

// Referenced by every file that instantiates the table, so that the table's tests are linked
// into its test binary. Always true.
bool LinkConnContract();

}  // namespace testing_support
