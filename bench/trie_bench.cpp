// Lookups in the domain trie (100k patterns) and the address-prefix trie (10k IPv4 and IPv6
// prefixes). Every allocation of the process is counted, so the benchmarks report the bytes a
// table holds and the allocations a lookup makes (which must be zero).
#include <cstdio>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "bench/support.hpp"
#include "core/component/trie/domain.hpp"
#include "core/component/trie/ipcidr_trie.hpp"

namespace {

using core::component::trie::DomainTrie;
using core::component::trie::IpCidrTrie;

long rssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

std::string randomLabel(std::mt19937_64& rng) { return bench::RandomLabel(rng, 3, 12); }

const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk", "jp", "ru", "app"};

// Allocations per lookup (must be 0), share of names found, and the memory the table holds:
// bytes counted through operator new and the growth of the resident set while it was built.
void report(benchmark::State& state, int64_t allocsBefore, size_t hits, int64_t bytes, long rss) {
  const double lookups = static_cast<double>(state.iterations());
  state.counters["allocs_per_lookup"] = static_cast<double>(bench::AllocCount() - allocsBefore) / lookups;
  state.counters["hit_ratio"] = static_cast<double>(hits) / lookups;
  state.counters["table_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["rss_MiB"] = static_cast<double>(rss) / (1 << 20);
}

struct DomainFixture {
  DomainTrie<int> trie;
  std::vector<std::string> queries;
  int64_t bytes = 0;
  long rss = 0;

  DomainFixture() {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> tld(0, std::size(kTlds) - 1), depth(0, 2), form(0, 9);
    std::vector<std::string> patterns;
    patterns.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      std::string name = randomLabel(rng) + "." + kTlds[tld(rng)];
      for (int d = depth(rng); d > 0; --d) name = randomLabel(rng) + "." + name;
      const int f = form(rng);
      patterns.push_back(f < 3 ? "+." + name : f < 4 ? "*." + name : f < 5 ? "." + name : name);
    }
    const int64_t before = bench::LiveBytes();
    const long rssBefore = rssBytes();
    for (size_t i = 0; i < patterns.size(); ++i)
      if (!trie.Insert(patterns[i], static_cast<int>(i))) std::abort();
    trie.Optimize();
    bytes = bench::LiveBytes() - before;
    rss = rssBytes() - rssBefore;

    // Half the names are covered by a stored pattern, half are not.
    for (int i = 0; i < 8192; ++i) {
      const std::string& p = patterns[rng() % patterns.size()];
      if (i % 2) {
        queries.push_back(randomLabel(rng) + "." + randomLabel(rng) + "." + kTlds[tld(rng)]);
      } else if (p.starts_with("+.")) {
        queries.push_back(randomLabel(rng) + "." + p.substr(2));
      } else if (p.starts_with("*.") || p.starts_with(".")) {
        queries.push_back(randomLabel(rng) + p.substr(p[0] == '*' ? 1 : 0));
      } else {
        queries.push_back(p);
      }
    }
  }
};

void BM_DomainTrieSearch(benchmark::State& state) {
  static DomainFixture fx;
  size_t i = 0, hits = 0;
  const int64_t allocsBefore = bench::AllocCount();
  for (auto _ : state) {
    const auto* n = fx.trie.Search(fx.queries[i++ & 8191]);
    hits += n != nullptr;
    benchmark::DoNotOptimize(n);
  }
  report(state, allocsBefore, hits, fx.bytes, fx.rss);
}
BENCHMARK(BM_DomainTrieSearch);

struct CidrFixture {
  IpCidrTrie trie;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  int64_t bytes = 0;
  long rss = 0;

  CidrFixture() {
    std::mt19937_64 rng(7);
    // 10k prefixes, as a country list has them: three in four IPv4 /12 to /24 (most not on a
    // byte boundary), the rest IPv6 of the lengths registries hand out (/29 to /48).
    std::vector<std::pair<core::common::net::IP, int>> prefixes;
    std::uniform_int_distribution<int> len4(12, 24);
    const int kLen6[] = {29, 30, 32, 32, 32, 36, 40, 44, 48, 48};
    std::vector<std::array<uint8_t, 4>> in4;
    std::vector<std::array<uint8_t, 16>> in6;
    for (int i = 0; i < 10000; ++i) {
      if (i % 4 != 3) {
        std::array<uint8_t, 4> b;
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        prefixes.emplace_back(core::common::net::IPv4(b), len4(rng));
        in4.push_back(b);
      } else {
        std::array<uint8_t, 16> b{0x20, static_cast<uint8_t>(rng() & 0x0f)};
        for (int k = 2; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
        prefixes.emplace_back(core::common::net::IPv6(b), kLen6[rng() % std::size(kLen6)]);
        in6.push_back(b);
      }
    }
    const int64_t before = bench::LiveBytes();
    const long rssBefore = rssBytes();
    for (const auto& [ip, bits] : prefixes)
      if (!trie.AddIpCidr(ip, bits)) std::abort();
    bytes = bench::LiveBytes() - before;
    rss = rssBytes() - rssBefore;

    // Half inside a stored prefix, half random.
    for (int i = 0; i < 8192; ++i) {
      std::array<uint8_t, 4> a;
      std::array<uint8_t, 16> b;
      if (i % 2) {
        for (auto& x : a) x = static_cast<uint8_t>(rng());
        b = {0x20, static_cast<uint8_t>(rng() & 0x0f)};
        for (int k = 2; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
      } else {
        a = in4[rng() % in4.size()];
        a[3] = static_cast<uint8_t>(rng());
        b = in6[rng() % in6.size()];
        for (int k = 8; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
      }
      v4.push_back(a);
      v6.push_back(b);
    }
  }
};

CidrFixture& cidr() {
  static CidrFixture fx;
  return fx;
}

template <bool V6>
void BM_IpCidrTrieIsContain(benchmark::State& state) {
  auto& fx = cidr();
  size_t i = 0, hits = 0;
  const int64_t allocsBefore = bench::AllocCount();
  for (auto _ : state) {
    const size_t k = i++ & 8191;
    const bool in = V6 ? fx.trie.IsContain(std::span<const uint8_t>(fx.v6[k]))
                       : fx.trie.IsContain(std::span<const uint8_t>(fx.v4[k]));
    hits += in;
    benchmark::DoNotOptimize(in);
  }
  report(state, allocsBefore, hits, fx.bytes, fx.rss);
}
BENCHMARK(BM_IpCidrTrieIsContain<false>)->Name("BM_IpCidrTrieIsContain/IPv4");
BENCHMARK(BM_IpCidrTrieIsContain<true>)->Name("BM_IpCidrTrieIsContain/IPv6");

}  // namespace

BENCHMARK_MAIN();
