// The QUIC layer on loopback: 64 KiB written on one stream and its echo read back per
// iteration (the in-tree echo server on the same layer runs in the same process, so the figure
// includes both ends), and one DNS-over-QUIC exchange per iteration over a kept connection.
//
//   build/quic_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/common/net/conn.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/doq.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/doq_server.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
namespace quic = core::transport::quic;
using core::Result;
using task::Context;
using task::Task;

constexpr size_t kBlock = 64 * 1024;

Task<bool> echoLoop(benchmark::State& st, net::AddrPort to) {
  quic::Config cfg;
  cfg.NextProtos = {"echo"};
  cfg.InsecureSkipVerify = true;
  auto c = co_await quic::Dial(Context::Background(), testing_support::QuicClientSocket(), to, cfg);
  if (!c) co_return false;
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s) co_return false;
  std::vector<uint8_t> out(kBlock, 'x'), in(kBlock);
  for (auto _ : st) {
    auto w = co_await (*s)->Write(out);
    if (!w) co_return false;
    auto r = co_await net::ReadFull(**s, in);
    if (!r) co_return false;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBlock));
  co_return true;
}

void BM_QuicStreamEcho(benchmark::State& state) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "quic.test");
  if (!cert) return state.SkipWithError("openssl made no certificate");
  auto server = testing_support::QuicEchoServer(*cert, {"echo"});
  if (!task::RunSync(echoLoop(state, server->Addr()))) state.SkipWithError("echo failed");
}
BENCHMARK(BM_QuicStreamEcho)->UseRealTime();

void BM_DoQExchange(benchmark::State& state) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "127.0.0.1");
  if (!cert) return state.SkipWithError("openssl made no certificate");
  (void)core::component::tls::AddCertificate(cert->Pem());
  testing_support::DoQServer server(*cert);
  auto client = core::dns::NewDoQ(nullptr, server.Addr().String(), "");
  bool ok = task::RunSync([](benchmark::State& st, core::dns::ClientPtr c) -> Task<bool> {
    for (auto _ : st) {
      auto q = testing_support::Query("a.test", 1);
      auto r = co_await c->Exchange(std::move(q));
      if (!r) co_return false;
    }
    co_return true;
  }(state, client));
  core::component::tls::ResetCertificate();
  if (!ok) state.SkipWithError("exchange failed");
}
BENCHMARK(BM_DoQExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
