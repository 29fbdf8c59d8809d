// Brutal beside CUBIC on a lossy path, run by hand: in a user and network namespace of its own
// (unshare -rn) the client reaches the server through a relay on loopback that holds every
// datagram DELAY_MS milliseconds each way (this kernel has no netem), and nftables drops LOSS
// percent of what the relay sends on, at random, each way. One QUIC connection per controller
// uploads for SECONDS over one stream while the server counts what arrives; the goodput after
// the first second is printed with the machine's load. Brutal runs at the configured rate
// RATE_MBIT (megabits per second), as the Hysteria client installs it once the server granted
// that rate.
//
//   [LOSS=10] [RATE_MBIT=100] [SECONDS=8] [DELAY_MS=10] build/hysteria_bench   (needs unshare, nft)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/common/net/tcp.hpp"
#include "core/transport/hysteria/congestion/brutal.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/congestion.hpp"
#include "testing/quic_server.hpp"
#include "testing/tls_server.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
namespace quic = core::transport::quic;
using task::Context;
using task::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

bool sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

// Bytes received by the server, and when the first came.
struct Sink {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> firstNs{0};
};

Task<void> sink(std::shared_ptr<Sink> s, quic::ConnectionPtr c) {
  auto st = co_await c->AcceptStream(Context::Background());
  if (!st) co_return;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    if (!n) co_return;
    int64_t zero = 0;
    s->firstNs.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    s->bytes.fetch_add(*n);
  }
}

// Uploads for the given time with the controller cc makes; the stream's writes stop at the end.
Task<std::string> upload(net::AddrPort to, quic::CongestionFactory cc, Clock::duration length) {
  quic::Config cfg;
  cfg.NextProtos = {"bench"};
  cfg.ServerName = "bench.test";
  cfg.InsecureSkipVerify = true;
  cfg.Transport.Congestion = std::move(cc);
  auto c = co_await quic::Dial(Context::Background(), testing_support::QuicClientSocket(), to, cfg);
  if (!c) co_return "dial: " + c.error().Message();
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s) co_return "stream: " + s.error().Message();
  std::vector<uint8_t> chunk(16 * 1024, 0x5a);
  const auto end = Clock::now() + length;
  (void)(*s)->SetWriteDeadline(end);
  while (Clock::now() < end) {
    auto w = co_await (*s)->Write(chunk);
    if (!w) break;
  }
  (void)(*c)->CloseWithError(0);
  co_return "";
}

// A UDP socket on 127.0.0.1 (port 0 picks one); its port.
int udpSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  const int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return fd;
}

// Forwards what arrives on in to the peer through out, each datagram delay later. toClient: the
// peer is whoever last sent to the front socket (shared through peer).
void forward(int in, int out, const sockaddr_in* fixedPeer, sockaddr_in* learned, std::mutex& mu, bool learn,
             Clock::duration delay, std::atomic<bool>& stop) {
  struct held {
    Clock::time_point due;
    std::vector<uint8_t> data;
  };
  std::deque<held> q;
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    int wait = 50;
    if (!q.empty()) {
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(q.front().due - Clock::now()).count());
      wait = std::max(wait, 0);
    }
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, wait) > 0) {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(in, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (learn) {
          std::lock_guard l(mu);
          *learned = from;
        }
        q.push_back({Clock::now() + delay, {buf.begin(), buf.begin() + n}});
      }
    }
    while (!q.empty() && q.front().due <= Clock::now()) {
      sockaddr_in to{};
      if (fixedPeer) {
        to = *fixedPeer;
      } else {
        std::lock_guard l(mu);
        to = *learned;
      }
      (void)sendto(out, q.front().data.data(), q.front().data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to));
      q.pop_front();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("HYSTERIA_BENCH_INNER")) {
    setenv("HYSTERIA_BENCH_INNER", "1", 1);
    execlp("unshare", "unshare", "-rn", argv[0], nullptr);
    std::perror("unshare (package util-linux)");
    return 1;
  }
  (void)argc;
  const int loss = envInt("LOSS", 10), rateMbit = envInt("RATE_MBIT", 100), seconds = envInt("SECONDS", 8);
  const int delayMs = envInt("DELAY_MS", 10);
  if (!sh("ip link set lo up")) return 1;
  uint16_t front = 0, back = 0;
  const int frontFd = udpSocket(front), backFd = udpSocket(back);
  if (frontFd < 0 || backFd < 0) return std::fprintf(stderr, "no relay sockets\n"), 1;
  // Only what the relay sends on is dropped: one lossy hop each way.
  if (!sh("nft add table inet loss && nft add chain inet loss out '{ type filter hook output priority 0 ; }'") ||
      !sh("nft add rule inet loss out udp sport '{ " + std::to_string(front) + ", " + std::to_string(back) +
          " }' numgen random mod 100 '<' " + std::to_string(loss) + " drop")) {
    return 1;
  }
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "bench.test");
  if (!cert) return std::fprintf(stderr, "no certificate (package openssl)\n"), 1;

  std::ifstream la("/proc/loadavg");
  std::string l1, l5, l15;
  la >> l1 >> l5 >> l15;
  std::printf("loss %d%% each way, %d ms each way, brutal at %d Mbit/s, %d s per run; load %s %s %s, %u cores\n", loss,
              delayMs, rateMbit, seconds, l1.c_str(), l5.c_str(), l15.c_str(), std::thread::hardware_concurrency());
  const int64_t bps = int64_t{rateMbit} * 125000;
  const net::Addr any{.network = "udp", .ip = std::nullopt, .text = {}};
  const std::vector<std::pair<std::string, quic::CongestionFactory>> runs = {
      {"brutal", [bps] { return std::make_unique<core::transport::hysteria::congestion::BrutalSender>(bps); }},
      {"cubic", [any] { return core::transport::tuic::NewCongestionController("cubic", any); }},
  };
  for (const auto& [name, cc] : runs) {
    auto s = std::make_shared<Sink>();
    // The receive windows a Hysteria client offers (its adapter's defaults), here on the
    // receiving end.
    auto scfg = testing_support::QuicServerConfig(*cert, {"bench"});
    scfg.Transport.InitialStreamReceiveWindow = 1572864;
    scfg.Transport.MaxStreamReceiveWindow = 15728640;
    scfg.Transport.InitialConnectionReceiveWindow = 6710886;
    scfg.Transport.MaxConnectionReceiveWindow = 67108864;
    testing_support::QuicServer server(*cert, std::move(scfg),
                                       [s](quic::ConnectionPtr c) { return sink(s, std::move(c)); });
    if (!server.Ready()) return std::fprintf(stderr, "no server\n"), 1;
    sockaddr_in serverAddr{};
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    serverAddr.sin_port = htons(server.Addr().port);
    sockaddr_in client{};
    std::atomic<bool> stop{false};
    const auto delay = std::chrono::milliseconds(delayMs);
    std::mutex clientMu;
    std::thread up([&] { forward(frontFd, backFd, &serverAddr, &client, clientMu, true, delay, stop); });
    std::thread down([&] { forward(backFd, frontFd, nullptr, &client, clientMu, false, delay, stop); });
    const net::AddrPort via{net::IP(boost::asio::ip::address_v4::loopback()), front};
    // Counted from one second in, once the connection runs.
    std::atomic<uint64_t> at1{0};
    std::thread mark([&] {
      std::this_thread::sleep_for(1s);
      at1 = s->bytes.load();
    });
    const auto start = Clock::now();
    const std::string err = task::RunSync(upload(via, cc, std::chrono::seconds(seconds)));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    mark.join();
    stop = true;
    up.join();
    down.join();
    if (!err.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), err.c_str());
    const double mbit = static_cast<double>(s->bytes.load() - at1.load()) * 8 / 1e6 / (secs - 1);
    std::printf("%-7s %8.1f Mbit/s goodput (%5.1f%% of %d Mbit/s), %llu bytes in %.1f s\n", name.c_str(), mbit,
                100 * mbit / rateMbit, rateMbit, static_cast<unsigned long long>(s->bytes.load()), secs);
  }
  return 0;
}
