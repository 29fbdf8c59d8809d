// The contract every stream (net::Conn) and every packet connection (net::PacketConn) keeps,
// as one table of parameterised tests. Each implementation's test file adds itself with a
// factory of connected pairs over an in-memory pipe (or loopback sockets):
//
//   INSTANTIATE_TEST_SUITE_P(Tls, ConnContract, ::testing::Values(ConnCase{"Tls", makeTlsPair}),
//                            testing_support::CaseName);
//   const bool linked = testing_support::LinkConnContract();   // pulls the table's tests in
//
// A row whose bytes run over a stream builds its pair over a SplitLink (SplitPipe()), so that the
// table can stop the peer's raw bytes part-way through a frame, let the reader's deadline pass,
// and then let the rest through. A row over datagrams cannot be cut that way and says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/event.hpp"

namespace testing_support {

namespace net = core::common::net;

// The raw stream under a pair, which the test can hold part-way: what the peer writes through
// its wrapped end passes up to a set number of bytes and then waits for Release; the wrapped
// end under test counts what it has read, so the test knows when the reader has taken every
// byte that passed. Until HoldAfter, both ends pass everything.
class SplitLink : public std::enable_shared_from_this<SplitLink> {
 public:
  // Wraps two connected raw ends in place: `reader` is the one under the end under test,
  // `writer` the one under its peer.
  static std::shared_ptr<SplitLink> Over(net::ConnPtr& reader, net::ConnPtr& writer);

  // The peer's next raw writes pass n more bytes, then wait.
  void HoldAfter(size_t n);
  // True while a write waits at the hold and the reader has read every byte that passed.
  bool Held() const;
  // Lets the waiting write go on; writes pass freely again.
  void Release();

  // For the two wrapped ends.
  size_t Take(size_t want);  // how much of a write of `want` bytes may pass now
  core::common::task::Event Park();
  void Wrote(size_t n);
  void Read(size_t n);

 private:
  mutable std::mutex mu_;
  std::optional<size_t> budget_;  // bytes left before the hold; none: writes pass
  bool parked_ = false;
  uint64_t written_ = 0, read_ = 0;
  core::common::task::Event released_;
};

// A pipe whose peer end writes through a SplitLink: the end for the side under test first, the
// peer's end second.
std::tuple<net::ConnPtr, net::ConnPtr, std::shared_ptr<SplitLink>> SplitPipe();

// What a row's factory gives: the two ends and, when they run over one, the link to cut.
struct ConnPair {
  ConnPair(std::pair<net::ConnPtr, net::ConnPtr> p) : a(std::move(p.first)), b(std::move(p.second)) {}
  ConnPair(net::ConnPtr a, net::ConnPtr b, std::shared_ptr<SplitLink> link)
      : a(std::move(a)), b(std::move(b)), link(std::move(link)) {}
  net::ConnPtr a, b;
  std::shared_ptr<SplitLink> link;
};

// A connected pair of streams: first the implementation under test, second its peer (the same
// kind, or whatever speaks its framing). Made on a thread outside the pool.
struct ConnCase {
  std::string name;
  std::function<ConnPair()> make;
  // Writing after the peer closed fails at once (an in-memory pipe); a socket may still take it.
  bool writeFailsOnceThePeerClosed = false;
  // The protocol can end one direction alone. Without it (WebSocket), CloseWrite does nothing
  // and both directions go on.
  bool halfClose = true;
  // The peer's first answer must come in one read (the HTTP disguise takes its head from one
  // read, by design): the split cases cut only what follows it.
  bool firstAnswerWhole = false;
};

// A connected pair of packet connections: first the one under test, second its peer, with the
// address each sends to so that the other receives.
struct PacketPair {
  net::PacketConnPtr a, b;
  net::AddrPort toA, toB;
  // The raw stream the two run over, when they run over one (SplitPipe()).
  std::shared_ptr<SplitLink> link = nullptr;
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
  std::shared_ptr<SplitLink> link;
};

class PacketConnContract : public ::testing::TestWithParam<PacketCase> {
 protected:
  void SetUp() override;
  void TearDown() override;
  PacketPair p;
};

// What a failing test prints for its case: the case's name.
inline void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

// The test name of a case: its name.
std::string CaseName(const ::testing::TestParamInfo<ConnCase>& info);
std::string PacketCaseName(const ::testing::TestParamInfo<PacketCase>& info);

// Referenced by every file that instantiates the table, so that the table's tests are linked
// into its test binary. Always true.
bool LinkConnContract();

}  // namespace testing_support
