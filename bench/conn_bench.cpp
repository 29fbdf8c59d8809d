// The cost of one Write plus one Read through the kit's streams: loopback TcpConn and the
// in-memory Pipe, with no deadline and with a read deadline armed on every read. Every
// allocation of the process is counted, to show what an operation costs beyond the coroutine
// frames Asio recycles.
//
//   build/conn_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "testing/conn_pair.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;

constexpr size_t kMessage = 512;

// Runs exchange(out, in) once per iteration inside one task, so that the figure is the
// operations' own cost and not a thread hand-off per iteration; reports allocations per round.
template <class Exchange>
void measure(benchmark::State& state, const net::ConnPtr& a, Exchange exchange) {
  int64_t allocs = task::RunSync(
      [](benchmark::State& st, Exchange ex) -> task::Task<int64_t> {
        std::vector<uint8_t> out(kMessage, 'x'), in(kMessage);
        int64_t before = 0;
        bool first = true;
        for (auto _ : st) {
          if (first) {
            before = bench::AllocCount();
            first = false;
          }
          co_await ex(out, in);
        }
        co_return bench::AllocCount() - before;
      }(state, std::move(exchange)),
      a->GetExecutor());
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

using Buf = std::vector<uint8_t>;

// a writes kMessage bytes, b reads them all.
void pingPong(benchmark::State& state, std::pair<net::ConnPtr, net::ConnPtr> ends, bool deadline) {
  auto [a, b] = std::move(ends);
  measure(state, a, [a, b, deadline](Buf& out, Buf& in) -> task::Task<void> {
    if (deadline) (void)b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!co_await a->Write(out)) std::abort();
    if (!co_await net::ReadFull(*b, in)) std::abort();
  });
  (void)a->Close();
  (void)b->Close();
}

// The same exchange on the bare Asio sockets under the two TcpConns: the floor the kit adds to.
void BM_AsioSocketPingPong(benchmark::State& state) {
  auto [a, b] = testing_support::TcpPair();
  auto* sa = &dynamic_cast<net::TcpConn&>(*a).Socket();
  auto* sb = &dynamic_cast<net::TcpConn&>(*b).Socket();
  measure(state, a, [sa, sb](Buf& out, Buf& in) -> task::Task<void> {
    co_await boost::asio::async_write(*sa, boost::asio::buffer(out), boost::asio::use_awaitable);
    co_await boost::asio::async_read(*sb, boost::asio::buffer(in), boost::asio::use_awaitable);
  });
}

void BM_TcpPingPong(benchmark::State& state) { pingPong(state, testing_support::TcpPair(), false); }
void BM_TcpPingPongWithDeadline(benchmark::State& state) { pingPong(state, testing_support::TcpPair(), true); }
void BM_PipePingPong(benchmark::State& state) { pingPong(state, net::Pipe(), false); }
void BM_PipePingPongWithDeadline(benchmark::State& state) { pingPong(state, net::Pipe(), true); }

BENCHMARK(BM_AsioSocketPingPong)->UseRealTime();
BENCHMARK(BM_TcpPingPong)->UseRealTime();
BENCHMARK(BM_TcpPingPongWithDeadline)->UseRealTime();
BENCHMARK(BM_PipePingPong)->UseRealTime();
BENCHMARK(BM_PipePingPongWithDeadline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
