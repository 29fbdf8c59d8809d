// What the transport promises around its congestion controller, datagrams and stream limits,
// between our own client and server.
#include <gtest/gtest.h>

#include <atomic>

#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/congestion.hpp"
#include "testing/quic_server.hpp"

namespace core::transport::quic {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

// A fixed window of four datagrams, counting what the transport tells it.
struct Counts {
  // Atomics, since the transport may still be bumping these counts when the test thread reads them
  // after RunSync returns.
  std::atomic<int> sent{0}, acked{0}, rttProvided{0};
  std::atomic<int64_t> maxInFlightAfterSend{0};
};

// The counts sit behind a shared pointer because the transport owns the controller and may destroy
// it, as on a replacement, before the test reads them.
class FixedWindow final : public CongestionController {
 public:
  explicit FixedWindow(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  // The compare is strict and looks only at what is already out: at 5007 bytes in flight one more
  // packet may start, at 5008 none may.
  bool CanSend(int64_t inFlight) override { return inFlight < kWindow; }
  int64_t GetCongestionWindow() override { return kWindow; }
  bool HasPacingBudget() override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, Time) override { ++c_->acked; }
  void OnPacketLost(int64_t, int64_t, int64_t) override {}
  void OnPacketSent(Time, int64_t inFlight, int64_t, int64_t bytes, bool retransmittable) override {
    ++c_->sent;
    // Adding bytes treats inFlight as the amount before this packet, so a start at 5007 with 1252
    // bytes records 6259, just inside the 6260 the test allows. The compare and the store are
    // separate steps, so calls on one connection must not overlap. Packets that are not
    // retransmittable leave the maximum alone.
    if (retransmittable && inFlight + bytes > c_->maxInFlightAfterSend) c_->maxInFlightAfterSend = inFlight + bytes;
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t) override {}
  void SetRTTStatsProvider(const RTTStats* s) override {
    if (s) ++c_->rttProvided;
  }
  // The zero time, together with HasPacingBudget's constant true, takes pacing out of play and
  // leaves the window as this controller's only brake.
  Time TimeUntilSend(int64_t) override { return Time{}; }
  static constexpr int64_t kWindow = 4 * 1252;

 private:
  std::shared_ptr<Counts> c_;
};

class QuicController : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = *testing_support::MakeCertificate(dir_, "quic.test");
    server_ = testing_support::QuicEchoServer(cert_, {"echo"});
    // A fatal failure here makes gtest skip the test body, so no test dials a server that never
    // came up.
    ASSERT_TRUE(server_->Ready());
  }
  Config config() {
    Config cfg;
    cfg.NextProtos = {"echo"};
    cfg.ServerName = "quic.test";
    cfg.InsecureSkipVerify = true;
    // The datagram test needs this on both ends; it sets the same flag on its own server.
    cfg.EnableDatagrams = true;
    cfg.HandshakeTimeout = 5s;
    return cfg;
  }
  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  std::unique_ptr<testing_support::QuicServer> server_;
};

// Writes from a second task while this one reads. Done in turn, a large message could stall: the
// echo coming back would fill the receive window with nobody draining it, and the server would
// stop taking more.
Task<Result<std::string>> echo(ConnectionPtr c, size_t n) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto s = co_await c->OpenStream(ctx);
  // The context bounds only the opening of the stream; reads get their own deadline below.
  cancel();
  if (!s) co_return Fail(s.error());
  std::string msg(n, 'e');
  // A period of 19 shares no factor with power-of-two block sizes, so a misplaced block shows up:
  // a shift of 65536 bytes moves the letters by 5.
  for (size_t i = 0; i < n; ++i) msg[i] = static_cast<char>('a' + i % 19);
  // The lambda captures nothing and takes its arguments by value, so the spawned task's frame
  // holds its own stream and message even if echo returns early on a read error.
  auto writer = [](StreamPtr s, std::string msg) -> Task<void> {
    (void)co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    (void)s->CloseWrite();
  };
  common::task::Spawn(writer(*s, msg), "echo writer");
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      // Only the end of the stream counts as success, so the server must also finish its side
      // after our CloseWrite; otherwise the read deadline turns into an error.
      if (r.error() == common::errors::ErrEOF) break;
      co_return Fail(r.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  if (out != msg) co_return Fail(Error("echo differs"));
  co_return out;
}

// The controller installed at creation gets the RTT statistics and every packet, and the
// transport never has more in flight than it allows; a replacement on the live connection
// takes over from the old one.
TEST_F(QuicController, InstalledAndReplaced) {
  auto first = std::make_shared<Counts>(), second = std::make_shared<Counts>();
  auto cfg = config();
  cfg.Transport.Congestion = [first] { return std::make_unique<FixedWindow>(first); };
  auto r = RunSync([](net::AddrPort to, Config cfg, std::shared_ptr<Counts> second) -> Task<Result<int>> {
    auto c = co_await Dial(Context::Background(), testing_support::QuicClientSocket(), to, cfg);
    if (!c) co_return Fail(c.error());
    auto e = co_await echo(*c, 300 * 1024);
    if (!e) co_return Fail(e.error());
    // Swapped between two echoes on the same connection, so the second transfer has to run under
    // the new controller.
    if (auto st = (*c)->SetCongestionController(std::make_unique<FixedWindow>(second)); !st) co_return Fail(st.error());
    e = co_await echo(*c, 100 * 1024);
    if (!e) co_return Fail(e.error());
    co_return 0;
  }(server_->Addr(), cfg, second));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(first->rttProvided, 1);
  EXPECT_EQ(second->rttProvided, 1);
  // 300 KiB is 307200 bytes, about 246 packets of 1252, so 200 leaves some slack; the second
  // echo's 102400 bytes make about 82 against a bound of 50.
  EXPECT_GT(first->sent, 200);
  EXPECT_GT(first->acked, 200);
  EXPECT_GT(second->sent, 50);
  // A packet may start below the window and end above it, never more.
  EXPECT_LE(first->maxInFlightAfterSend, FixedWindow::kWindow + 1252);
  EXPECT_LE(second->maxInFlightAfterSend, FixedWindow::kWindow + 1252);
}

// The BBR and CUBIC senders run a connection end to end too.
TEST_F(QuicController, OurControllersCarryAnEcho) {
  for (std::string name : {"bbr", "cubic", "new_reno"}) {
    auto cfg = config();
    const net::Addr to{.network = "udp", .ip = server_->Addr(), .text = {}};
    cfg.Transport.Congestion = [name, to] { return tuic::NewCongestionController(name, to); };
    auto r = RunSync([](net::AddrPort to, Config cfg) -> Task<Result<std::string>> {
      auto c = co_await Dial(Context::Background(), testing_support::QuicClientSocket(), to, cfg);
      if (!c) co_return Fail(c.error());
      co_return co_await echo(*c, 1024 * 1024);
    }(server_->Addr(), cfg));
    // Stops at the first controller that fails, so later names are then not tried. Content needs
    // no check here, as echo already compared it.
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
  }
}

// A datagram too large for a packet fails naming the largest that fits, which then goes
// through; a stream beyond the peer's limit fails at once with the temporary limit error.
TEST_F(QuicController, DatagramSizeAndStreamLimit) {
  auto scfg = testing_support::QuicServerConfig(cert_, {"echo"});
  scfg.EnableDatagrams = true;
  scfg.Transport.MaxIncomingStreams = 1;
  // Ends when ReceiveDatagram fails. It never accepts a stream, so nothing on the server side
  // finishes the client's first one.
  auto handler = [](ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto d = co_await c->ReceiveDatagram(Context::Background());
      if (!d) co_return;
      (void)c->SendDatagram(*d);
    }
  };
  testing_support::QuicServer limited(cert_, scfg, handler);
  ASSERT_TRUE(limited.Ready());
  auto r = RunSync([](net::AddrPort to, Config cfg) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    auto c = co_await Dial(Context::Background(), testing_support::QuicClientSocket(), to, cfg);
    if (!c) co_return Fail(c.error());
    std::vector<uint8_t> big(4000, 7);
    auto st = (*c)->SendDatagram(big);
    if (st) co_return Fail(Error("a 4000-byte datagram went"));
    out.push_back(st.error() == ErrDatagramTooLarge ? "too large" : st.error().Message());
    // The limit travels inside the error itself, so the caller can retry without asking the
    // connection for a size.
    const auto most = MaxDatagramPayload(st.error());
    if (!most) co_return Fail(Error("no size in the error"));
    // Exactly the reported size, so a limit overstated by even one byte would make the next send
    // fail.
    std::vector<uint8_t> fits(*most, 9);
    if (auto s2 = (*c)->SendDatagram(fits); !s2) co_return Fail(s2.error());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    // QUIC does not retransmit lost datagrams, hence the bounded wait; a loss would show up as
    // "not echoed".
    auto back = co_await (*c)->ReceiveDatagram(ctx);
    cancel();
    out.push_back(back && *back == fits ? "echoed" : "not echoed");
    // s1 stays in scope until the end, which keeps the single allowed stream in use while the
    // second open is tried.
    auto s1 = (*c)->TryOpenStream();
    out.push_back(s1 ? "first" : s1.error().Message());
    auto s2 = (*c)->TryOpenStream();
    out.push_back(s2 ? "second" : (s2.error() == ErrStreamLimit && IsTemporary(s2.error()) ? "limit" : "other"));
    co_return out;
  }(limited.Addr(), config()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"too large", "echoed", "first", "limit"}));
}

}  // namespace
}  // namespace core::transport::quic
