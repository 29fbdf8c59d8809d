// Our QUIC engine as separate processes, for bench/quic_bench.sh to set beside the ngtcp2
// example programs: a bulk server and client (one stream), a handshake-rate client, and a
// holder of idle connections.
//
//   quic_peer_bench serve CERT KEY              prints "port N", serves "bulk" until killed
//   quic_peer_bench get PORT MIB [CC]           one stream of MIB MiB; prints "mib_per_s X"
//                                               (CC: a controller's name, or fixed:KIB)
//   quic_peer_bench handshakes PORT ALPN SECONDS PARALLEL   prints "handshakes_per_s X"
//   quic_peer_bench idle PORT ALPN N            holds N connections; prints "client_kib_per_conn X"
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/congestion.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
namespace quic = core::transport::quic;
using core::Result;
using task::Context;
using task::Task;
using namespace std::chrono_literals;

net::AddrPort loopback(uint16_t port) { return {net::IP(boost::asio::ip::address_v4::loopback()), port}; }

// With QUIC_PEER_PLAIN set, a wrapped socket that takes a datagram at a time (for the lossy runs:
// on loopback nftables sees a segmentation-offload run as one packet and drops it whole).
net::PacketConnPtr socket() {
  net::PacketConnPtr s = *net::ListenUdp(loopback(0));
  if (std::getenv("QUIC_PEER_PLAIN")) s = std::make_shared<net::PacketConnWrapper>(s);
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

quic::Config client(std::string alpn) {
  quic::Config cfg;
  cfg.NextProtos = {std::move(alpn)};
  cfg.ServerName = "bench.test";
  cfg.InsecureSkipVerify = true;
  cfg.HandshakeTimeout = 5s;
  cfg.MaxIdleTimeout = 120s;
  return cfg;
}

// A window of a fixed size that no loss changes, as a rate-setting controller keeps it: with it
// the figure is what loss recovery alone allows ("fixed:KIB" on the command line).
class FixedWindow final : public quic::CongestionController {
 public:
  explicit FixedWindow(int64_t bytes) : window_(bytes) {}
  bool CanSend(int64_t inFlight) override { return inFlight < window_; }
  int64_t GetCongestionWindow() override { return window_; }
  bool HasPacingBudget() override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, quic::Time) override {}
  void OnPacketLost(int64_t, int64_t, int64_t) override {}
  void OnPacketSent(quic::Time, int64_t, int64_t, int64_t, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t) override {}
  void SetRTTStatsProvider(const quic::RTTStats*) override {}
  quic::Time TimeUntilSend(int64_t) override { return quic::Time{}; }

 private:
  int64_t window_;
};

// The sending side's controller by name: one of ours, or fixed:KIB; nullptr for an unknown one.
quic::CongestionControllerPtr controller(const std::string& cc, uint16_t port) {
  if (cc.rfind("fixed:", 0) == 0) return std::make_unique<FixedWindow>(std::stoll(cc.substr(6)) * 1024);
  const net::Addr to{.network = "udp", .ip = loopback(port), .text = {}};
  return core::transport::tuic::NewCongestionController(cc, to);
}

// Writes as many MiB as the first 4 bytes ask for, with the controller the next byte's length
// of name asks for (installed on the live connection; none: the transport's own).
Task<void> bulkSource(quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream(Context::Background());
    if (!s) co_return;
    std::vector<uint8_t> ask(5);
    if (!co_await net::ReadFull(**s, ask)) co_return;
    const uint64_t total = (uint64_t{ask[0]} << 24 | uint64_t{ask[1]} << 16 | uint64_t{ask[2]} << 8 | ask[3]) << 20;
    if (ask[4] > 0) {
      std::vector<uint8_t> name(ask[4]);
      if (!co_await net::ReadFull(**s, name)) co_return;
      auto cc = controller(std::string(name.begin(), name.end()), c->RemoteAddr().port);
      if (cc) (void)c->SetCongestionController(std::move(cc));
    }
    std::vector<uint8_t> chunk(256 * 1024, 'b');
    for (uint64_t off = 0; off < total; off += chunk.size()) {
      if (!co_await (*s)->Write(chunk)) co_return;
    }
    (void)(*s)->CloseWrite();
  }
}

Task<void> serve(quic::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    task::Spawn(bulkSource(*c), "bench source");
  }
}

int cmdServe(const std::string& cert, const std::string& key) {
  quic::ServerConfig cfg;
  cfg.CertificatePEM = slurp(cert);
  cfg.KeyPEM = slurp(key);
  cfg.NextProtos = {"bulk", "h3"};
  cfg.MaxIdleTimeout = 120s;
  auto sock = socket();
  const auto port = sock->LocalAddr().ip->port;
  auto l = quic::Listen(sock, cfg);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  task::RunSync(serve(*l));
  return 0;
}

Task<Result<double>> get(uint16_t port, uint32_t mib, std::string cc) {
  auto cfg = client("bulk");
  auto c = co_await quic::Dial(Context::Background(), socket(), loopback(port), cfg);
  if (!c) co_return core::Fail(c.error());
  const auto start = std::chrono::steady_clock::now();
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s) co_return core::Fail(s.error());
  // The server sends: the controller asked for is installed on its side.
  const size_t nameLen = std::min<size_t>(cc.size(), 255);
  std::vector<uint8_t> ask(5 + nameLen);
  for (int i = 0; i < 4; ++i) ask[static_cast<size_t>(i)] = static_cast<uint8_t>(mib >> (24 - 8 * i));
  ask[4] = static_cast<uint8_t>(nameLen);
  std::copy_n(cc.begin(), nameLen, ask.begin() + 5);
  auto w = co_await (*s)->Write(ask);
  if (!w) co_return core::Fail(w.error());
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    got += *n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*c)->CloseWithError(0, {});
  if (got != uint64_t{mib} << 20) co_return core::Fail(core::Error("short download"));
  co_return static_cast<double>(mib) / secs;
}

Task<void> handshakeLoop(uint16_t port, std::string alpn, std::chrono::steady_clock::time_point end,
                         std::shared_ptr<std::atomic<long>> ok, std::shared_ptr<std::atomic<long>> failed) {
  while (std::chrono::steady_clock::now() < end) {
    auto c = co_await quic::Dial(Context::Background(), socket(), loopback(port), client(alpn));
    if (c) {
      ++*ok;
      (void)(*c)->CloseWithError(0, {});
    } else {
      ++*failed;
    }
  }
}

int cmdHandshakes(uint16_t port, const std::string& alpn, int seconds, int parallel) {
  auto ok = std::make_shared<std::atomic<long>>(0), failed = std::make_shared<std::atomic<long>>(0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back([&] { task::RunSync(handshakeLoop(port, alpn, end, ok, failed)); });
  }
  for (auto& t : threads) t.join();
  std::printf("handshakes_per_s %.0f failed %ld\n", static_cast<double>(*ok) / seconds, failed->load());
  return 0;
}

Task<std::vector<quic::ConnectionPtr>> dialMany(uint16_t port, std::string alpn, int n) {
  std::vector<quic::ConnectionPtr> out;
  for (int i = 0; i < n; ++i) {
    auto cfg = client(alpn);
    auto c = co_await quic::Dial(Context::Background(), socket(), loopback(port), cfg);
    if (c) out.push_back(*c);
  }
  co_return out;
}

int cmdIdle(uint16_t port, const std::string& alpn, int n) {
  // A few connections first, so that what the process sets up once (its threads' arenas, the
  // buffer pool) is not counted as the connections'.
  auto warm = task::RunSync(dialMany(port, alpn, 32));
  std::this_thread::sleep_for(1s);
  const long before = rssKiB();
  auto held = task::RunSync(dialMany(port, alpn, n));
  std::this_thread::sleep_for(2s);
  const long after = rssKiB();
  std::printf("connections %zu client_kib_per_conn %.1f\n", held.size(),
              held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size()));
  std::fflush(stdout);
  // Held until killed, so that the server's memory can be read meanwhile.
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve") return cmdServe(a[1], a[2]);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "get") {
    auto r = task::RunSync(get(static_cast<uint16_t>(std::stoi(a[1])), static_cast<uint32_t>(std::stoul(a[2])),
                               a.size() == 4 ? a[3] : ""));
    if (!r) {
      std::fprintf(stderr, "get: %s\n", r.error().Message().c_str());
      return 1;
    }
    std::printf("mib_per_s %.1f\n", *r);
    return 0;
  }
  if (a.size() == 5 && a[0] == "handshakes") {
    return cmdHandshakes(static_cast<uint16_t>(std::stoi(a[1])), a[2], std::stoi(a[3]), std::stoi(a[4]));
  }
  if (a.size() == 4 && a[0] == "idle") return cmdIdle(static_cast<uint16_t>(std::stoi(a[1])), a[2], std::stoi(a[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/quic_peer_bench.cpp\n");
  return 2;
}
