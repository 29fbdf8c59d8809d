// Queries per second of our DNS server answering from its cache and in fake-ip mode, beside
// dnsmasq answering the same names from its own cache, measured in one run with one load
// generator (ours: dnsperf is not packaged). Both servers sit in front of the same
// authoritative dnsmasq and are warmed with every name first, so each measured query is a cache
// answer. The generator runs kClients threads, each with one UDP socket and kWindow queries in
// flight; a query that gets no answer within a second counts as lost. At the end the ratios
// to dnsmasq of the medians of every iteration are printed.
//
//   build/dns_server_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/component/resolver/dnsclient/msg.hpp"
#include "core/dns/install.hpp"
#include "core/dns/server.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/testing.hpp"

namespace {

namespace dns = core::dns;
namespace dnsclient = core::component::resolver::dnsclient;
using Bytes = std::vector<uint8_t>;

constexpr int kNames = 200;
constexpr int kClients = 4;
constexpr int kWindow = 32;
constexpr int kQueriesPerClient = 25000;

std::vector<Bytes> queries() {
  std::vector<Bytes> out;
  for (int i = 0; i < kNames; ++i) {
    auto q = dnsclient::NewQuery("n" + std::to_string(i) + ".bench.test", dnsclient::TypeA);
    out.push_back(*q->Pack());
  }
  return out;
}

// One client: sends its share with kWindow in flight; returns the answers received.
int64_t runClient(uint16_t port, const std::vector<Bytes>& qs, int seed) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  int sent = 0, inflight = 0;
  int64_t answered = 0;
  Bytes q, buf(4096);
  auto sendOne = [&] {
    q = qs[static_cast<size_t>(sent * 7 + seed) % qs.size()];
    const uint16_t id = static_cast<uint16_t>(sent);
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    if (::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) ++inflight;
    ++sent;
  };
  while (sent < kQueriesPerClient || inflight > 0) {
    while (sent < kQueriesPerClient && inflight < kWindow) sendOne();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      inflight = 0;  // lost answers: the window opens again
      continue;
    }
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      ++answered;
      if (inflight > 0) --inflight;
    }
  }
  ::close(fd);
  return answered;
}

// Answers per second of kClients clients, one figure per iteration.
std::vector<double> load(benchmark::State& state, uint16_t port, const std::vector<Bytes>& qs) {
  std::vector<double> out;
  int64_t total = 0;
  double totalSecs = 0;
  for (auto _ : state) {
    std::atomic<int64_t> answered{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c) ts.emplace_back([&, c] { answered += runClient(port, qs, c * 13); });
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    out.push_back(static_cast<double>(answered.load()) / secs);
    total += answered.load();
    totalSecs += secs;
    state.counters["lost"] = static_cast<double>(int64_t{kClients} * kQueriesPerClient - answered.load());
  }
  state.counters["qps"] = totalSecs > 0 ? static_cast<double>(total) / totalSecs : 0;
  return out;
}

void warm(uint16_t port, const std::vector<Bytes>& qs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes buf(4096);
  for (const auto& q : qs) {
    ::send(fd, q.data(), q.size(), 0);
    (void)::recv(fd, buf.data(), buf.size(), 0);
  }
  ::close(fd);
}

// The peers and our server, started once for the whole run.
struct Setup {
  std::vector<Bytes> qs = queries();
  std::unique_ptr<testing_support::Dnsmasq> origin;  // authoritative for *.bench.test
  std::unique_ptr<testing_support::Dnsmasq> front;   // dnsmasq's cache in front of it
  uint16_t ours = 0;
  dns::DNSResolverPtr resolver;
  std::map<std::string, std::vector<double>> qps;  // every iteration's figure
  std::mutex mu;

  static Setup& Get() {
    static Setup s;
    return s;
  }

  Setup() {
    origin = std::make_unique<testing_support::Dnsmasq>(
        std::vector<std::string>{"--address=/bench.test/10.0.0.1", "--local-ttl=3600", "--log-queries=extra"});
    front = std::make_unique<testing_support::Dnsmasq>(std::vector<std::string>{
        "--server=" + std::string("127.0.0.1#") + std::to_string(origin->Port()), "--cache-size=10000"});
    if (!origin->Ready() || !front->Ready()) std::abort();
    warm(front->Port(), qs);
  }

  // Our server in the given mode, warmed.
  uint16_t Ours(core::constant::DNSMode mode) {
    dns::ResolverConfig cfg;
    cfg.Main = {dns::NameServer{.Addr = origin->Server()}};
    cfg.EnhancedMode = mode;
    if (mode == core::constant::DNSMode::FakeIP) {
      cfg.Pool =
          *core::component::fakeip::Pool::New({.IPNet = {*core::common::net::ParseIP("198.18.0.1"), 16}, .Size = 4096});
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = testing_support::FreePort(true);
      dns::Install(cfg, "127.0.0.1:" + std::to_string(port));
      if (dns::ServerBoundAddr()) {
        warm(port, qs);
        return port;
      }
    }
    std::abort();
  }

  void Record(const std::string& name, const std::vector<double>& v) {
    std::lock_guard l(mu);
    qps[name].insert(qps[name].end(), v.begin(), v.end());
  }

  // The median of a case's figures.
  double Median(const std::string& name) {
    auto v = qps[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

void BM_DnsmasqCache(benchmark::State& state) {
  auto& s = Setup::Get();
  s.Record("dnsmasq", load(state, s.front->Port(), s.qs));
}

void BM_OursCache(benchmark::State& state) {
  auto& s = Setup::Get();
  const uint16_t port = s.Ours(core::constant::DNSMode::Normal);
  s.Record("ours-cache", load(state, port, s.qs));
}

void BM_OursFakeIP(benchmark::State& state) {
  auto& s = Setup::Get();
  const uint16_t port = s.Ours(core::constant::DNSMode::FakeIP);
  s.Record("ours-fakeip", load(state, port, s.qs));
}

BENCHMARK(BM_DnsmasqCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OursCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OursFakeIP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& s = Setup::Get();
  const double base = s.Median("dnsmasq");
  std::printf("median of every iteration:\n");
  for (const auto& [name, v] : s.qps) {
    const double m = s.Median(name);
    std::printf("%-12s %10.0f queries/s  %.2fx dnsmasq\n", name.c_str(), m, base > 0 ? m / base : 0.0);
  }
  dns::Install(std::nullopt, "");
  benchmark::Shutdown();
  return 0;
}
