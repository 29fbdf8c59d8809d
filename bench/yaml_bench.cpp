// Reading YAML profiles into the value tree: a block-style profile and the same proxies as
// one flow-style line, each about 4 MB. Reports the text's throughput and the bytes the
// finished tree holds per byte of text (allocations are counted process-wide).
//
//   build/yaml_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <string>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.hpp"
#include "core/common/value/yaml.hpp"

namespace {

std::string Profile(bool flow) {
  std::string text = flow ? "{proxies: [" : "proxies:\n";
  for (int i = 0; text.size() < (4u << 20); ++i) {
    const std::string n = std::to_string(i), server = "10.0." + std::to_string(i % 250) + ".1",
                      port = std::to_string(1000 + i % 60000);
    if (flow) {
      text += "{name: node-" + n + ", type: ss, server: " + server + ", port: " + port +
              ", cipher: aes-128-gcm, password: secret-" + n + ", udp: true}, ";
    } else {
      text += "  - name: node-" + n + "\n    type: ss\n    server: " + server + "\n    port: " + port +
              "\n    cipher: aes-128-gcm\n    password: secret-" + n + "\n    udp: true\n";
    }
  }
  if (flow) text += "]}";
  return text;
}

void Read(benchmark::State& state, bool flow) {
  const std::string text = Profile(flow);
  double treeBytes = 0;
  for (auto _ : state) {
    const int64_t before = bench::LiveBytes();
    auto v = core::common::value::FromYamlText(text);
    treeBytes = static_cast<double>(bench::LiveBytes() - before);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tree_bytes_per_text_byte"] = treeBytes / static_cast<double>(text.size());
}

void BM_YamlBlockProfile(benchmark::State& state) { Read(state, false); }
void BM_YamlFlowProfile(benchmark::State& state) { Read(state, true); }

BENCHMARK(BM_YamlBlockProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlFlowProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
