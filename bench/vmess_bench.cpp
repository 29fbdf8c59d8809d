// Throughput of VMess on loopback: our client to our server, beside a v2ray 4.34 client to a
// v2ray 4.34 server, in one run, for aes-128-gcm and chacha20-poly1305. Each iteration sends
// kChunk bytes through a VMess stream to an echo and reads them back (both directions at once).
// Our server echoes in its stand-in tunnel; v2ray's path reaches an echo server through its
// freedom outbound and is entered through its SOCKS inbound (two plain loopback hops more).
//
//   build/vmess_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/adapter/outbound/socks5.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/runtime.hpp"
#include "core/listener/vmess/vmess.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"
#include "testing/v2ray.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
using core::Sprintf;
using task::Context;
using task::Task;

constexpr size_t kChunk = size_t{64} << 20;
// Size of each read and write buffer. kChunk must stay a multiple of it, since writeAll sends
// whole buffers only: 64 MiB / 32 KiB = 2048 writes. A remainder would overshoot, and the surplus
// echo would be counted by the next iteration on the same connection.
constexpr size_t kIo = size_t{32} << 10;
const char* kUUID = testing_support::kVmessTestUUID;

// Holds its own share of the connection, because it runs detached from echoTunnel. A failed read
// or write ends the loop.
Task<void> echo(std::shared_ptr<net::BufferedConn> c) {
  std::vector<uint8_t> buf(kIo);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (auto w = co_await c->Write(std::span(buf).first(*n)); !w) break;
  }
  (void)c->Close();
}

// Accepts streams until Receive yields nothing, and gives each its own echo task on that
// connection's executor, so a long stream does not hold up the next one.
Task<void> echoTunnel(core::constant::TCPQueue q) {
  for (;;) {
    auto c = co_await q->Receive();
    if (!c) co_return;
    task::Spawn((*c)->Conn()->GetExecutor(), echo((*c)->Conn()), "bench echo");
  }
}

Task<void> writeAll(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> buf(kIo, 0x5a);
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (auto w = co_await c->Write(buf); !w) co_return;
  }
}

// Sends total bytes and reads them back; false when the stream broke.
Task<bool> pump(net::ConnPtr c, size_t total) {
  // The writer needs a task of its own: sending all 64 MiB before reading would fill the buffers
  // in both directions and stall the echo. It is not awaited, since the last byte can only come
  // back after it was sent; a failed write is not reported here.
  task::Spawn(task::NewStrand(), writeAll(c, total), "bench writer");
  std::vector<uint8_t> buf(kIo);
  size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(buf);
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

void run(benchmark::State& state, const std::shared_ptr<core::constant::ProxyAdapter>& proxy,
         core::constant::MetadataPtr m) {
  // Dialled once, before the timed loop, so the iterations measure the stream and not its setup.
  auto conn = task::RunSync(proxy->DialContext(Context::Background(), m, {}));
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!task::RunSync(pump(*conn, kChunk))) {
      state.SkipWithError("stream broke");
      break;
    }
  }
  (void)(*conn)->Close();
  // Counts each chunk once although it travels both ways: 10 iterations report 640 MiB, not 1280.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_OursToOurs(benchmark::State& state, std::string cipher) {
  auto tcp = std::make_shared<task::Channel<core::constant::ConnContextPtr>>(16);
  auto udp = std::make_shared<task::Channel<core::constant::PacketAdapterPtr>>(16);
  task::Spawn(echoTunnel(tcp), "bench tunnel");
  auto l = core::listener::vmess::New({true, "127.0.0.1:0", {{"u", kUUID, 0}}}, tcp, udp);
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  core::adapter::outbound::VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  // The listener was given port 0, so the real port is known only after it is bound.
  o.Port = (*l)->AddrList()[0].ip->port;
  o.UUID = kUUID;
  o.Cipher = cipher;
  auto v = core::adapter::outbound::NewVmess(o);
  // The destination is only a placeholder: echoTunnel answers every stream without looking at it.
  run(state, *v, testing_support::meta("echo.test", "", 80));
  (void)(*l)->Close();
  // Closed after the listener; this ends the Receive loop of echoTunnel.
  tcp->Close();
}

void BM_V2RayToV2Ray(benchmark::State& state, std::string cipher) {
  testing_support::EchoServer echoServer;
  uint16_t server = testing_support::FreePort(), socks = testing_support::FreePort();
  // One v2ray process plays both client and server. SOCKS traffic takes the first outbound, the
  // default, which dials the process's own VMess inbound. The rule on tag "in" then sends it to
  // freedom; without it, that traffic would go to the VMess outbound again and loop. The server
  // port is therefore passed twice, to listen on and to dial.
  auto config = Sprintf(R"({"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": %d, "protocol": "socks", "settings": {"udp": false}},
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 0}]}, "tag": "in"}],
 "outbounds": [
  {"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": %d,
     "users": [{"id": "%s", "alterId": 0, "security": "%s"}]}]}},
  {"protocol": "freedom", "tag": "direct"}],
 "routing": {"rules": [{"type": "field", "inboundTag": ["in"], "outboundTag": "direct"}]}})",
                        socks, server, kUUID, server, kUUID, cipher);
  testing_support::V2Ray peer(config, {socks, server});
  if (!peer.Ready()) {
    state.SkipWithError("v2ray did not start (package v2ray)");
    return;
  }
  core::adapter::outbound::Socks5Option so;
  so.Name = "socks";
  so.Server = "127.0.0.1";
  so.Port = socks;
  auto s = core::adapter::outbound::NewSocks5(so);
  run(state, *s, testing_support::meta("", "127.0.0.1", echoServer.Port()));
}

// Wall time is used because much of the work runs outside the benchmark thread, for v2ray even in
// another process. Both implementations run back to back for each cipher.
BENCHMARK_CAPTURE(BM_OursToOurs, aes_128_gcm, "aes-128-gcm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2RayToV2Ray, aes_128_gcm, "aes-128-gcm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursToOurs, chacha20_poly1305, "chacha20-poly1305")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2RayToV2Ray, chacha20_poly1305, "chacha20-poly1305")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
