// The cache file on the fake-address path: a look-up and a write of one mapping, as the
// fake-IP store makes them per DNS answer and per connection, over a file of 10,000 pairs.
// With a statement per call the look-up took about 12 µs and the write 27 µs; from the copy in
// memory and written behind they take about 85 ns and 2 µs.
//
//   build/cachefile_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/component/profile/cachefile/cachefile.hpp"

namespace {

using core::component::profile::cachefile::CacheFile;

struct Store {
  std::string dir;
  std::shared_ptr<CacheFile> file;
  Store() {
    char tmpl[] = "/tmp/cachefile-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = CacheFile::Open(dir + "/cache.db");
    for (int i = 0; i < 10000; ++i) (void)file->PutFakeip("host:h" + std::to_string(i) + ".test", "addr");
  }
  ~Store() {
    (void)file->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_CacheFileLookup(benchmark::State& state) {
  Store s;
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += s.file->GetFakeip("host:h" + std::to_string(i++ % 10000) + ".test").has_value();
  benchmark::DoNotOptimize(hits);
}

void BM_CacheFileWrite(benchmark::State& state) {
  Store s;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.file->PutFakeip("host:w" + std::to_string(i++) + ".test", "addr"));
}

BENCHMARK(BM_CacheFileLookup);
BENCHMARK(BM_CacheFileWrite);

}  // namespace

BENCHMARK_MAIN();
