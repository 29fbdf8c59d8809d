// DNS over HTTPS queries against a local dnsdist, one after another, over HTTP/1.1 (the idle
// connection taken up again) and HTTP/2 (one connection, a stream per query): the client's
// cost per query on top of the server's, with no handshake after the first query. Measured
// on the shared build machine under a load average of 30: HTTP/1.1 about 0.8 ms and HTTP/2
// about 0.6 ms per query (wall time, dnsdist included), about 35 µs of this process's CPU each.
//
//   build/doh_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/common/task/runtime.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/doh.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/dnsdist.hpp"
#include "testing/fake_resolver.hpp"

namespace {

namespace dns = core::dns;

void BM_DoHQuery(benchmark::State& state) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "dns.test");
  if (!cert) return state.SkipWithError("openssl failed");
  testing_support::DnsDist server(*cert, {{"a.test", "10.1.2.3"}});
  if (!server.Ready()) return state.SkipWithError("dnsdist did not start (package dnsdist)");
  (void)core::component::tls::AddCertificate(cert->Pem());
  auto r = std::make_shared<testing_support::FakeResolver>();
  r->Set("dns.test", {*core::common::net::ParseIP("127.0.0.1")});
  const std::vector<std::string> versions{state.range(0) == 1 ? "h2" : "http/1.1"};
  auto c = dns::NewDoHClient("https://dns.test:" + std::to_string(server.Port()) + "/dns-query", r, versions, "");
  size_t failures = 0;
  for (auto _ : state) {
    auto reply = core::common::task::RunSync(c->Exchange(testing_support::Query("a.test", 1)));
    failures += !reply;
  }
  if (failures) state.SkipWithError("queries failed");
  core::component::tls::ResetCertificate();
  state.SetLabel(versions[0]);
}

BENCHMARK(BM_DoHQuery)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
