// Throughput of the stream transports on loopback: 64 KiB written and its echo read back per
// iteration, through WebSocket (against the Beast echo server, plain writes and head-room
// writes), the HTTP/2 PUT stream and the gRPC tunnel (against the nghttp2 echo server, the
// tunnel over TLS). The echo servers run on threads of their own, so the figures include
// their side too.
//
//   build/transport_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/common/net/extended.hpp"
#include "core/common/net/tcp.hpp"
#include "core/component/tls/config.hpp"
#include "core/transport/gun/gun.hpp"
#include "core/transport/vmess/h2.hpp"
#include "core/transport/vmess/websocket.hpp"
#include "testing/h2_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/websocket_server.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
using core::Result;
using net::AddrPort;
using net::IPv4;
using task::Context;
using task::Task;

constexpr size_t kBlock = 64 * 1024;

Task<Result<net::ConnPtr>> dial(uint16_t port) {
  co_return co_await net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
}

// One block out (plain or head-room write) and its echo in, per iteration.
void echoLoop(benchmark::State& state, net::ConnPtr c, bool headroom) {
  bool ok = task::RunSync([](benchmark::State& st, net::ConnPtr c, bool headroom) -> Task<bool> {
    std::vector<uint8_t> out(kBlock, 'x'), in(kBlock);
    for (auto _ : st) {
      Result<size_t> w = size_t{0};
      if (headroom) {
        auto b = net::MakeBufferFor(*c, kBlock);
        std::memcpy(b.Bytes().data(), out.data(), kBlock);
        w = co_await net::WriteBufferTo(c, std::move(b));
      } else {
        w = co_await c->Write(out);
      }
      if (!w) co_return false;
      if (!co_await net::ReadFull(*c, in)) co_return false;
    }
    co_return true;
  }(state, c, headroom));
  if (!ok) state.SkipWithError("echo failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * 2));
  (void)c->Close();
}

void BM_Websocket(benchmark::State& state) {
  testing_support::WebsocketServer server;
  auto c = task::RunSync([](uint16_t port) -> Task<Result<net::ConnPtr>> {
    auto tcp = co_await dial(port);
    if (!tcp) co_return tcp;
    core::transport::vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(port), .Path = "/"};
    co_return co_await core::transport::vmess::StreamWebsocketConn(*tcp, cfg);
  }(server.Port()));
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  echoLoop(state, *c, state.range(0) != 0);
}
BENCHMARK(BM_Websocket)->Arg(0)->Arg(1)->ArgName("headroom")->UseRealTime();

void BM_H2Stream(benchmark::State& state) {
  testing_support::H2EchoServer server({});
  auto c = task::RunSync([](uint16_t port) -> Task<Result<net::ConnPtr>> {
    auto tcp = co_await dial(port);
    if (!tcp) co_return tcp;
    co_return core::transport::vmess::StreamH2Conn(*tcp, {.Hosts = {"a.test"}, .Path = "/"});
  }(server.Port()));
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  echoLoop(state, *c, false);
}
BENCHMARK(BM_H2Stream)->UseRealTime();

void BM_GunTunnel(benchmark::State& state) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::H2EchoServer server({.Tls = true, .CertFile = cert.cert, .KeyFile = cert.key});
  auto c = task::RunSync([](uint16_t port) -> Task<Result<net::ConnPtr>> {
    auto tcp = co_await dial(port);
    if (!tcp) co_return tcp;
    core::component::tls::Config cfg{.InsecureSkipVerify = true};
    co_return core::transport::gun::StreamGunWithConn(*tcp, cfg, {.Host = "a.test"});
  }(server.Port()));
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  echoLoop(state, *c, state.range(0) != 0);
}
BENCHMARK(BM_GunTunnel)->Arg(0)->Arg(1)->ArgName("headroom")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
