// TUN mode against a plain veth pair, in one run: the download rate from a server in another
// network namespace over the veth pair alone, then through the core's TUN device (system stack,
// auto-route, MATCH,DIRECT out of the same veth pair), and the rate of new TCP connections
// through the TUN device. Run by hand as root (it makes its own namespaces):
//
//   build/tun_bench [SIZE_MIB=1024] [SECONDS=5] [CLIENTS=8]
//
// Needs the build's vorla-runner (cmake --build build --target vorla-runner tun_bench).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/core_runner.hpp"
#include "testing/netns.hpp"
#include "testing/netns_http.hpp"
#include "testing/testing.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr const char* kWeb = "203.0.113.5";

int connectWeb(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kWeb, &a.sin_addr);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET; the bytes of the reply (header and body), or -1.
long long get(const std::string& path) {
  const int fd = connectWeb(8080);
  if (fd < 0) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: web\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  static thread_local std::vector<char> buf(1 << 20);
  long long total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// MiB/s of one download of size MiB; the best of three.
double download(size_t mib) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = clock_type::now();
    const long long got = get("/bytes/" + std::to_string(mib << 20));
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (got < static_cast<long long>(mib << 20)) return -1;
    best = std::max(best, static_cast<double>(mib) / s);
  }
  return best;
}

// New connections per second, each a whole small GET, from clients threads for seconds.
double connectionRate(int clients, int seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (!stop.load()) (get("/") > 0 ? done : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  if (failed.load()) std::printf("  (%ld connections failed)\n", failed.load());
  return static_cast<double>(done.load()) / seconds;
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) < 0) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  if (!testing_support::InNetns()) {
    // Again inside a network namespace of its own.
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    std::string cmd = std::string("VORLA_TEST_IN_NETNS=1 unshare -n ") + self;
    for (int i = 1; i < argc; ++i) cmd += std::string(" ") + argv[i];
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  auto sh = [](const std::string& c) { return std::system(c.c_str()) == 0; };
  testing_support::InnerNetns peer;
  if (!peer.Ready() ||
      !sh("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 netns " + peer.Pid()) ||
      !sh(peer.Run(std::string("ip link set lo up && ip addr add 10.9.0.2/24 dev v1 && ip link set v1 up && "
                               "ip addr add ") +
                   kWeb + "/32 dev lo && ip route add default via 10.9.0.1")) ||
      !sh("ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && ip route add default via 10.9.0.2 metric 100 && "
          "sysctl -qw net.ipv4.ip_local_port_range='1024 65535' net.ipv4.tcp_tw_reuse=1")) {
    std::fprintf(stderr, "tun_bench: the namespaces could not be set up (run as root)\n");
    return 1;
  }
  testing_support::NetnsHttpServer web(peer, {8080});
  if (!web.Ready()) return 1;
  std::printf("load before: %s, %u processors\n", load().c_str(), std::thread::hardware_concurrency());
  const double veth = download(mib);
  std::printf("download %zu MiB over the veth pair:   %8.1f MiB/s\n", mib, veth);
  const double vethRate = connectionRate(clients, seconds);
  std::printf("new connections over the veth pair:   %8.0f /s (%d clients)\n", vethRate, clients);

  testing_support::TempDir dir;
  testing_support::CoreRunner core(VORLA_RUNNER_PATH, dir,
                                   "log-level: warning\n" + testing_support::CoreRunner::kNoGeoDownload +
                                       "mixed-port: 7890\n"
                                       "tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: "
                                       "true, inet6-address: []}\nrules:\n  - MATCH,DIRECT\n");
  // At log level warning the core says nothing when it runs: wait for its device's table.
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = testing_support::CommandOutput("ip route show table 2022 2>/dev/null").find("Zeph") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "tun_bench: the core's TUN device did not come up\n%s", core.Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double tun = download(mib);
  std::printf("download %zu MiB through the TUN:      %8.1f MiB/s (%.2f of the veth pair)\n", mib, tun, tun / veth);
  if (std::getenv("TUN_BENCH_STATS"))
    std::system("ip -s link show Zeph; nstat -az TcpRetransSegs TcpExtTCPLostRetransmit");
  // The core's own relay without the TUN device, for reference: the same download through its
  // SOCKS5 port (curl as the client).
  {
    const std::string out =
        testing_support::CommandOutput("curl -s -o /dev/null -w '%{speed_download}' --socks5 127.0.0.1:7890 http://" +
                                       std::string(kWeb) + ":8080/bytes/" + std::to_string(mib << 20));
    std::printf("download %zu MiB through the SOCKS port: %8.1f MiB/s (curl; the relay without the TUN)\n", mib,
                std::atof(out.c_str()) / (1 << 20));
  }
  const double rate = connectionRate(clients, seconds);
  std::printf("new connections through the TUN:      %8.0f /s (%d clients)\n", rate, clients);
  // A second default route with a lower metric: how long until the dialer follows it.
  const auto t0 = clock_type::now();
  sh("ip link add v2 type veth peer name v3 && ip link set v3 up && ip link set v2 up && "
     "ip addr add 10.10.0.1/24 dev v2 && ip route add default via 10.10.0.2 dev v2 metric 50");
  if (core.WaitLog("[TUN] default interface changed by monitor, v0 => v2", std::chrono::seconds(10))) {
    std::printf("default interface followed a new default route in %.0f ms\n",
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  } else {
    std::printf("default interface did not follow a new default route within 10 s\n");
  }
  std::printf("load after: %s\n", load().c_str());
  return 0;
}
