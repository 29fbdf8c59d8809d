// GeoSite matching over a generated 50k-entry list of full, domain and keyword entries (and,
// in a second list, regular expressions as well). Allocations are counted process-wide, so
// the benchmark reports the bytes a built matcher holds and the allocations per lookup.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "bench/support.hpp"
#include "core/component/geodata/router/router.hpp"

namespace {

using core::component::geodata::router::Domain;
using core::component::geodata::router::DomainMatcherPtr;
using core::component::geodata::router::NewMphMatcherGroup;

constexpr int kEntries = 50000;
constexpr int kKeywords = 1000;
constexpr int kRegexes = 20;
// Must stay a power of two, because Lookup wraps its index with kQueries - 1 as a bit mask.
constexpr int kQueries = 8192;

struct Fixture {
  std::vector<Domain> list;
  std::vector<std::string> names;    // the listed domains, for hits
  std::vector<std::string> queries;  // half below listed domains, half unrelated
};

// The fixed seed makes each call with the same flag yield the same list and queries, so repeated
// runs are measured on equal data.
Fixture Generate(bool withRegex) {
  std::mt19937_64 rng(42);
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "co.uk", "de"};
  Fixture f;
  auto add = [&](Domain::Type t, std::string v) {
    Domain d;
    d.set_type(t);
    d.set_value(std::move(v));
    f.list.push_back(std::move(d));
  };
  // Keywords and regexes take their share out of kEntries, so both lists hold 50,000 entries: with
  // regexes, 48,980 names + 1,000 keywords + 20 patterns.
  for (int i = 0; i < kEntries - kKeywords - (withRegex ? kRegexes : 0); ++i) {
    std::string name = bench::RandomLabel(rng, 4, 14) + "." + kTlds[rng() % 7];
    if (rng() % 3 == 0) name = bench::RandomLabel(rng, 2, 6) + "." + name;
    // Copied before the move below empties name; the hit queries are built from this copy.
    f.names.push_back(name);
    add(rng() % 10 < 7 ? Domain::RootDomain : Domain::Full, std::move(name));
  }
  for (int i = 0; i < kKeywords; ++i) add(Domain::Plain, bench::RandomLabel(rng, 6, 10));
  if (withRegex) {
    for (int i = 0; i < kRegexes; ++i)
      add(Domain::Regex, "^" + bench::RandomLabel(rng, 3, 6) + "[0-9]+\\." + bench::RandomLabel(rng, 3, 5) + "$");
  }
  for (int i = 0; i < kQueries; ++i) {
    if (i % 2 == 0) {
      f.queries.push_back("www." + f.names[rng() % f.names.size()]);
    } else {
      f.queries.push_back(bench::RandomLabel(rng, 2, 8) + "." + bench::RandomLabel(rng, 5, 14) + "." +
                          kTlds[rng() % 7]);
    }
  }
  return f;
}

void Lookup(benchmark::State& state, bool withRegex) {
  Fixture f = Generate(withRegex);
  // Read after the fixture is built, so the difference leaves out the list and the queries, and
  // also whatever the build has freed again by the second reading.
  const int64_t before = bench::LiveBytes();
  DomainMatcherPtr m = *NewMphMatcherGroup(f.list, false);
  const int64_t held = bench::LiveBytes() - before;
  size_t i = 0, hits = 0;
  // Taken after the build, and the queries are ready-made strings, so the loop adds no string
  // building to the count.
  const int64_t allocsBefore = bench::AllocCount();
  for (auto _ : state) {
    hits += m->ApplyDomain(f.queries[i]);
    // Wraps without a division: 8191 + 1 = 8192, and 8192 & 8191 = 0.
    i = (i + 1) & (kQueries - 1);
  }
  const int64_t allocs = bench::AllocCount() - allocsBefore;
  benchmark::DoNotOptimize(hits);
  state.counters["entries"] = static_cast<double>(f.list.size());
  state.counters["matcher_MiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_GeoSiteLookup(benchmark::State& state) { Lookup(state, false); }
void BM_GeoSiteLookupWithRegex(benchmark::State& state) { Lookup(state, true); }

void BM_GeoSiteBuild(benchmark::State& state) {
  Fixture f = Generate(false);
  // The result is a temporary, so each timed iteration includes destroying the matcher as well as
  // building it.
  for (auto _ : state) benchmark::DoNotOptimize(NewMphMatcherGroup(f.list, false));
}

BENCHMARK(BM_GeoSiteLookup);
BENCHMARK(BM_GeoSiteLookupWithRegex);
BENCHMARK(BM_GeoSiteBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
