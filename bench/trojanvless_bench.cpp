// What the Trojan and VLESS layers cost: one datagram through the Trojan and plain VLESS
// framings over the in-memory pipe (allocations counted), a VLESS stream's writes, and a
// download of an inner TLS 1.3 body through a VLESS server double, once with plain VLESS over
// TLS and once with the Vision flow, whose direct copy skips the outer encryption.
//
//   build/trojanvless_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "core/adapter/outbound/vless.hpp"
#include "core/adapter/outbound/vless_packet.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/component/tls/conn.hpp"
#include "core/transport/trojan/trojan.hpp"
#include "core/transport/vless/vless.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/tls_server.hpp"
#include "testing/vision_server.hpp"

namespace {

namespace net = core::common::net;
namespace task = core::common::task;
namespace outbound = core::adapter::outbound;
using Buf = std::vector<uint8_t>;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One datagram written at one end and read at the other, per iteration, in one task.
template <class PC>
void datagrams(benchmark::State& state, std::shared_ptr<PC> a, std::shared_ptr<PC> b) {
  const size_t size = static_cast<size_t>(state.range(0));
  const net::AddrPort to{*net::ParseIP("127.0.0.1"), 53};
  int64_t allocs = task::RunSync([](benchmark::State& st, std::shared_ptr<PC> a, std::shared_ptr<PC> b, size_t size,
                                    net::AddrPort to) -> task::Task<int64_t> {
    Buf out(size, 'x'), in(65536);
    int64_t before = 0;
    bool first = true;
    for (auto _ : st) {
      if (first) {
        before = bench::AllocCount();
        first = false;
      }
      if (!co_await a->WriteTo(out, to)) std::abort();
      if (!co_await b->ReadFrom(in)) std::abort();
    }
    co_return bench::AllocCount() - before;
  }(state, a, b, size, to));
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_TrojanDatagram(benchmark::State& state) {
  auto [a, b] = net::Pipe();
  datagrams(state, std::make_shared<core::transport::trojan::PacketConn>(a),
            std::make_shared<core::transport::trojan::PacketConn>(b));
}

void BM_VlessPlainDatagram(benchmark::State& state) {
  auto [a, b] = net::Pipe();
  const net::AddrPort to{*net::ParseIP("127.0.0.1"), 53};
  datagrams(state, std::make_shared<outbound::vlessPacketConn>(a, to),
            std::make_shared<outbound::vlessPacketConn>(b, to));
}

// Writes of 16 KiB through a VLESS stream without a flow, drained at the other end.
void BM_VlessStreamWrite(benchmark::State& state) {
  auto [a, b] = net::Pipe();
  core::transport::vless::DstAddr dst{.AddrType = core::transport::vless::AtypIPv4, .Addr = {127, 0, 0, 1}, .Port = 80};
  auto s = *core::transport::vless::NewClient(kUUID, std::nullopt, false)->StreamConn(a, dst);
  task::RunSync([](benchmark::State& st, net::ConnPtr s, net::ConnPtr b) -> task::Task<void> {
    Buf out(16384, 'x'), in(65536);
    bool first = true;
    for (auto _ : st) {
      if (!co_await s->Write(out)) std::abort();
      size_t want = out.size() + (first ? 26 : 0);  // the request header rides on the first write
      first = false;
      while (want > 0) {
        auto n = co_await b->Read(std::span(in).first(want));
        if (!n) std::abort();
        want -= *n;
      }
    }
  }(state, s, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16384));
}

// Downloads a 16 MiB file from a TLS 1.3 origin through the server double with or without
// Vision, each iteration on a new connection.
void download(benchmark::State& state, bool vision) {
  constexpr size_t kSize = 16 * 1024 * 1024;
  testing_support::TempDir dir;
  dir.Write("body.bin", std::string(kSize, 'v'));
  auto outer = testing_support::MakeCertificate(dir, "127.0.0.1");
  auto inner = testing_support::MakeCertificate(dir, "inner.test");
  if (!outer || !inner) {
    state.SkipWithError("openssl is missing (package openssl)");
    return;
  }
  testing_support::TlsServer origin(*inner, dir.Path());
  testing_support::VisionServer server(*outer, core::common::uuid::FromString(kUUID)->bytes);
  outbound::VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = server.Port();
  o.UUID = kUUID;
  o.TLS = true;
  o.Fingerprint = outer->Fingerprint();
  if (vision) o.Flow = "xtls-rprx-vision";
  auto v = *outbound::NewVless(o);
  for (auto _ : state) {
    auto c = task::RunSync(
        v->DialContext(task::Context::Background(), testing_support::meta("", "127.0.0.1", origin.Port()), {}));
    if (!c) std::abort();
    core::component::tls::Config cfg;
    cfg.ServerName = "inner.test";
    cfg.InsecureSkipVerify = true;
    auto t = *core::component::tls::Client(*c, cfg);
    auto reply = testing_support::httpGetOver(*t, "inner.test", "/body.bin");
    if (reply.size() < kSize) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_VlessTLSDownload(benchmark::State& state) { download(state, false); }
void BM_VisionDirectDownload(benchmark::State& state) { download(state, true); }

}  // namespace

BENCHMARK(BM_TrojanDatagram)->Arg(64)->Arg(1400)->Arg(8192)->UseRealTime();
BENCHMARK(BM_VlessPlainDatagram)->Arg(64)->Arg(1400)->Arg(8192)->UseRealTime();
BENCHMARK(BM_VlessStreamWrite)->UseRealTime();
BENCHMARK(BM_VlessTLSDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VisionDirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
