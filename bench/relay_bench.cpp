// Throughput of the relay between two loopback TCP connections, on its splice path (plain TCP
// on both ends) and on its buffered path (ends the relay may not look through), beside a plain
// loopback TCP stream measured in the same run. Each iteration pushes kChunk bytes from a
// client socket through the relay to a server socket; both outer sockets are plain blocking
// sockets driven by their own threads, as a local application and an upstream server would be.
// cpu_ms_per_GiB is the CPU time of the whole process (every thread) per GiB moved: it shifts
// far less than the throughput when other work loads the machine.
//
// The machine's own speed drifts over a run; interleaving the repetitions spreads that drift
// over the three cases alike, so compare their medians from a run like this:
//
//   build/relay_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//     --benchmark_enable_random_interleaving=true        (one command line)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/common/net/relay.hpp"
#include "core/common/net/upstream.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;

constexpr size_t kChunk = size_t{256} << 20;  // bytes per iteration
constexpr size_t kIo = size_t{128} << 10;     // bytes per write/read call of the outer sockets

// A connected loopback pair of plain sockets.
std::pair<int, int> socketPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};
}

// One end of a pair as the core's TCP connection, on the given strand.
net::ConnPtr coreConn(int fd, const task::Strand& strand) {
  boost::asio::ip::tcp::socket s(strand);
  s.assign(boost::asio::ip::tcp::v4(), fd);
  return net::TcpConn::Make(std::move(s));
}

// A wrapper the relay may not look through: the ends of a proxied protocol look like this.
class Opaque final : public net::ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;
};

// Writes kChunk bytes on src while reading them on dst; returns the bytes read.
size_t push(int src, int dst) {
  std::thread writer([src] {
    std::vector<char> buf(kIo, 'x');
    for (size_t left = kChunk; left > 0;) {
      ssize_t n = ::write(src, buf.data(), std::min(left, buf.size()));
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kIo);
  size_t got = 0;
  while (got < kChunk) {
    ssize_t n = ::read(dst, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  return got;
}

// The CPU time of every thread of the process so far.
double processCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the iterations of state, each pushing kChunk bytes from src to dst, and reports them.
void pushAll(benchmark::State& state, int src, int dst) {
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    if (push(src, dst) != kChunk) state.SkipWithError("short transfer");
  }
  const double gib = static_cast<double>(state.iterations() * kChunk) / static_cast<double>(size_t{1} << 30);
  state.counters["cpu_ms_per_GiB"] = (processCpuMs() - cpuBefore) / gib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PlainTcpStream(benchmark::State& state) {
  auto [c, s] = socketPair();
  pushAll(state, c, s);
  ::close(c);
  ::close(s);
}

enum class Path { Splice, Buffered };

void BM_Relay(benchmark::State& state, Path path) {
  auto [client, in] = socketPair();
  auto [out, server] = socketPair();
  // Both ends and the relay share one strand, as in the core: a session's outbound connection
  // joins the strand of its client connection, and the relay runs there.
  const task::Strand strand = task::NewStrand();
  net::ConnPtr left = coreConn(in, strand), right = coreConn(out, strand);
  if (path == Path::Buffered) {
    left = std::make_shared<Opaque>(left);
    right = std::make_shared<Opaque>(right);
  }
  if (path == Path::Splice && !(net::FindSpliceEnd(left) && net::FindSpliceEnd(right))) {
    state.SkipWithError("the ends are not spliceable");
    return;
  }
  std::promise<void> ended;
  boost::asio::co_spawn(strand, net::Relay(left, right), [&](std::exception_ptr) { ended.set_value(); });
  pushAll(state, client, server);
  // Both outer sides finish: the relay passes the ends on and returns.
  ::shutdown(client, SHUT_WR);
  ::shutdown(server, SHUT_WR);
  ended.get_future().wait();
  ::close(client);
  ::close(server);
}

BENCHMARK(BM_PlainTcpStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Relay, splice, Path::Splice)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Relay, buffered, Path::Buffered)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
