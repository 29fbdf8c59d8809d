// A bulk stream over a path that drops packets at random (nftables in a network namespace of
// the test's own): it arrives whole and in order with each controller. Both ends send a datagram
// at a time (their sockets wrapped): on loopback nftables sees a segmentation-offload run as one
// packet and would drop it whole, where a real path loses datagrams one by one.
#include <gtest/gtest.h>

#include "core/common/crypto/hash.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/congestion.hpp"
#include "testing/netns.hpp"
#include "testing/quic_server.hpp"

namespace core::transport::quic {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 131 + i / 4096) & 0xff); }

// Sends as many MiB of the pattern as the client's first byte asks for on every stream it
// opens, then its FIN, under the controller the rest of the request names (the sender's
// controller is the one that counts; it replaces the transport's own on the live connection).
Task<void> source(ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream(Context::Background());
    if (!s) co_return;
    std::vector<uint8_t> head(2);
    if (!co_await net::ReadFull(**s, head)) co_return;
    std::vector<uint8_t> name(head[1]);
    if (!co_await net::ReadFull(**s, name)) co_return;
    const net::Addr peer{.network = "udp", .ip = c->RemoteAddr(), .text = {}};
    if (auto cc = tuic::NewCongestionController(std::string(name.begin(), name.end()), peer)) {
      (void)c->SetCongestionController(std::move(cc));
    }
    const size_t total = size_t{head[0]} << 20;
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t off = 0; off < total; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(off + i);
      if (!co_await (*s)->Write(chunk)) co_return;
    }
    (void)(*s)->CloseWrite();
  }
}

Task<void> serve(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    common::task::Spawn(source(*c), "lossy source");
  }
}

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<size_t>> download(net::AddrPort to, std::string controller, uint8_t mib) {
  Config cfg;
  cfg.NextProtos = {"bulk"};
  cfg.ServerName = "quic.test";
  cfg.InsecureSkipVerify = true;
  cfg.HandshakeTimeout = 10s;
  const net::Addr addr{.network = "udp", .ip = to, .text = {}};
  // Ours too, for what little the client sends.
  cfg.Transport.Congestion = [controller, addr] { return tuic::NewCongestionController(controller, addr); };
  auto pc = std::make_shared<net::PacketConnWrapper>(testing_support::QuicClientSocket());
  auto c = co_await Dial(Context::Background(), pc, to, cfg);
  if (!c) co_return Fail(c.error());
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s) co_return Fail(s.error());
  std::vector<uint8_t> ask(2 + controller.size());
  ask[0] = mib;
  ask[1] = static_cast<uint8_t>(controller.size());
  std::copy(controller.begin(), controller.end(), ask.begin() + 2);
  auto w = co_await (*s)->Write(ask);
  if (!w) co_return Fail(w.error());
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 120s);
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) {
      if (n.error() == common::errors::ErrEOF) break;
      co_return Fail(n.error());
    }
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != patternByte(got + i)) co_return Fail(Error("byte " + std::to_string(got + i) + " differs"));
    }
    got += *n;
  }
  (void)(*c)->CloseWithError(0, {});
  co_return got;
}
#pragma GCC diagnostic pop

TEST(QuicLossyPath, BulkArrivesWholeWithEachController) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  ASSERT_TRUE(testing_support::RequireProgram("nft", "nftables"));
  ASSERT_TRUE(testing_support::Sh("ip link set lo up"));
  ASSERT_TRUE(
      testing_support::Sh("nft add table inet loss && nft add chain inet loss out '{ type filter hook output "
                          "priority 0 ; }'"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "quic.test");
  ASSERT_TRUE(cert);
  auto sock = testing_support::QuicClientSocket();
  const auto addr = *sock->LocalAddr().ip;
  auto l = Listen(std::make_shared<net::PacketConnWrapper>(sock), testing_support::QuicServerConfig(*cert, {"bulk"}));
  ASSERT_TRUE(l) << l.error().Message();
  common::task::Spawn(serve(*l), "lossy accept");
  // The larger runs are the bench's (bench/quic_bench.sh); here a few MiB show the recovery.
  for (auto [loss, mib] : {std::pair<int, uint8_t>{2, 4}, {10, 1}}) {
    ASSERT_TRUE(
        testing_support::Sh("nft flush chain inet loss out && nft add rule inet loss out meta l4proto udp "
                            "numgen random mod 100 '<' " +
                            std::to_string(loss) + " drop"));
    for (const char* cc : {"cubic", "new_reno", "bbr"}) {
      const auto start = std::chrono::steady_clock::now();
      auto r = RunSync(download(addr, cc, mib));
      ASSERT_TRUE(r) << cc << " at " << loss << "%: " << r.error().Message();
      EXPECT_EQ(*r, size_t{mib} << 20) << cc;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::printf("%s at %d%% loss: %zu bytes in %lld ms\n", cc, loss, *r, static_cast<long long>(ms.count()));
    }
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace core::transport::quic
