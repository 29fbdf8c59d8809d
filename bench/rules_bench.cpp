// Rule matching per connection over a 10k-line rule list (DOMAIN-SUFFIX, DOMAIN-KEYWORD,
// IP-CIDR, GEOIP and a RULE-SET of 100k domains, then MATCH) for a host that matches nothing
// but the final MATCH, through the index and, for comparison, by asking every rule; and the
// per-packet cost of the UDP road through an open NAT session. Every allocation of the process
// is counted.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "bench/support.hpp"
#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/resource/vehicle.hpp"
#include "core/rules/common/geo.hpp"
#include "core/rules/parser.hpp"
#include "core/rules/provider/provider.hpp"
#include "core/tunnel/road.hpp"

namespace {

namespace net = core::common::net;
using core::constant::RulePtr;

struct RuleFixture {
  std::vector<RulePtr> rules;
  std::shared_ptr<const core::rules::RuleIndex> index;
  core::tunnel::ProxyTable proxies;
  core::rules::provider::RuleSetProviderPtr set;

  RuleFixture() {
    std::mt19937_64 rng(42);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "de", "jp"};
    // The 100k-domain rule set, from a file as a provider would read it.
    const std::string path = std::filesystem::temp_directory_path() / "rules_bench_set.yaml";
    {
      std::ofstream f(path);
      f << "payload:\n";
      for (int i = 0; i < 100000; i++) {
        f << "  - '" << (i % 3 == 0 ? "+." : "") << bench::RandomLabel(rng, 4, 12) << "." << tlds[rng() % 7] << "'\n";
      }
    }
    set = core::rules::provider::NewRuleSetProvider(
        "big", core::constant::provider::RuleType::Domain, std::chrono::seconds(0),
        std::make_shared<core::component::resource::FileVehicle>(path), core::rules::ParseRule);
    if (!core::common::task::RunSync(set->Initial())) std::abort();
    std::filesystem::remove(path);
    core::rules::provider::RegisterRuleProvider("big", set);

    auto add = [this](std::string_view tp, std::string payload, std::vector<std::string> params = {}) {
      auto r = core::rules::ParseRule(tp, payload, "P", params, nullptr);
      if (!r) std::abort();
      rules.push_back(*r);
    };
    for (int i = 0; i < 9990; i++) {
      if (i == 5000) add("RULE-SET", "big");
      if (i % 2500 == 1250) {
        // GEOIP without a country database: the rule is asked as usual and finds no country.
        rules.push_back(
            std::make_shared<core::rules::common::GEOIP>(i % 5000 == 1250 ? "LAN" : "CN", "P", false, nullptr, 0));
      }
      switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
          add("DOMAIN-SUFFIX", bench::RandomLabel(rng, 4, 10) + "." + tlds[rng() % 7]);
          break;
        case 6:
          add("DOMAIN-KEYWORD", bench::RandomLabel(rng, 5, 9));
          break;
        case 7:
        case 8:
          add("IP-CIDR", std::to_string(rng() % 200 + 1) + "." + std::to_string(rng() % 256) + ".0.0/" +
                             std::to_string(12 + rng() % 13));
          break;
        default:
          add("IP-CIDR6", "2001:" + std::to_string(rng() % 9000 + 1000) + "::/32", {"no-resolve"});
          break;
      }
    }
    add("MATCH", "");
    // Targets: every rule names P; MATCH names it too, so the walk ends there.
    proxies["P"] = core::adapter::NewProxy(core::adapter::outbound::NewDirect());
    proxies["DIRECT"] = proxies["P"];
    index = std::make_shared<core::rules::RuleIndex>(rules);
  }
};

RuleFixture& fixture() {
  static RuleFixture fx;
  return fx;
}

// A connection whose host matches no domain rule and whose address no prefix, with its
// address already known (as after the lazy look-up), so every rule is really asked.
core::constant::Metadata nonMatching() {
  core::constant::Metadata m;
  m.NetWork = core::constant::NetWork::TCP;
  m.Host = "nothing-here.example-zz.test";
  m.DstIP = *net::ParseIP("203.0.113.77");
  m.DstPort = "443";
  return m;
}

template <bool UseIndex>
void BM_MatchNonMatching(benchmark::State& state) {
  auto& fx = fixture();
  auto m = nonMatching();
  const int64_t before = bench::AllocCount();
  size_t chosen = 0;
  for (auto _ : state) {
    core::tunnel::ruleWalker w(fx.rules, UseIndex ? fx.index.get() : nullptr, fx.proxies,
                               core::tunnel::ruleWalker::processStrict);
    w.SetResolved(true);
    auto step = w.Next(m);
    chosen = step.rule;
    benchmark::DoNotOptimize(step);
  }
  if (chosen != fx.rules.size() - 1) state.SkipWithError("the walk did not end at MATCH");
  state.counters["allocs_per_match"] =
      static_cast<double>(bench::AllocCount() - before) / static_cast<double>(state.iterations());
  state.counters["rules"] = static_cast<double>(fx.rules.size());
}
BENCHMARK(BM_MatchNonMatching<true>)->Name("BM_MatchNonMatching/index");
BENCHMARK(BM_MatchNonMatching<false>)->Name("BM_MatchNonMatching/every_rule");

// One UDP packet through the road of an open session (pre-handling, session look-up, the
// tracker and the outbound socket's send to a local sink).
class benchPacket final : public core::constant::PacketAdapter {
 public:
  benchPacket(core::constant::MetadataPtr m, net::AddrPort from) : m_(std::move(m)), from_(from) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {}
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = from_}; }
  core::common::task::Task<core::Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort) override {
    co_return b.size();
  }
  core::constant::MetadataPtr Metadata() const override { return m_; }

 private:
  core::constant::MetadataPtr m_;
  net::AddrPort from_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(512, 0x5a);
};

void BM_UDPPacketThroughSession(benchmark::State& state) {
  auto sink = net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  if (!sink) std::abort();
  core::tunnel::Start();
  core::tunnel::UpdateProxies({{"DIRECT", core::adapter::NewProxy(core::adapter::outbound::NewDirect())}}, {});
  core::tunnel::UpdateRules({*core::rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  auto m = std::make_shared<core::constant::Metadata>();
  m->NetWork = core::constant::NetWork::UDP;
  m->Type = core::constant::Type::SOCKS5;
  m->SrcIP = *net::ParseIP("127.0.0.9");
  m->SrcPort = "40000";
  m->DstIP = *net::ParseIP("127.0.0.1");
  m->DstPort = std::to_string((*sink)->LocalAddr().ip->port);
  auto packet = std::make_shared<benchPacket>(m, net::AddrPort{*net::ParseIP("127.0.0.9"), 40000});
  // The first packet opens the session.
  core::common::task::RunSync(core::tunnel::handleUDPConn(packet));
  for (int i = 0; i < 200 && !core::tunnel::NatTable()->Get("127.0.0.9:40000"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!core::tunnel::NatTable()->Get("127.0.0.9:40000")) {
    state.SkipWithError("no session");
    return;
  }
  constexpr int kBatch = 1000;
  int64_t allocs = 0;
  for (auto _ : state) {
    auto batch = [](core::constant::PacketAdapterPtr p) -> core::common::task::Task<int64_t> {
      const int64_t before = bench::AllocCount();
      for (int i = 0; i < kBatch; i++) co_await core::tunnel::handleUDPConn(p);
      co_return bench::AllocCount() - before;
    };
    allocs += core::common::task::RunSync(batch(packet));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_UDPPacketThroughSession)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
