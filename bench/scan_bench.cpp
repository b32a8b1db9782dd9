// A second scanner's visit of a file the scan already examined: the scan
// cache answers (goal: under 2 µs), and what a file it has not seen costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scan/scan_engine.h"

namespace {

void BM_ScanCacheHit(benchmark::State& state) {
  kv::ScanCache cache;
  std::vector<std::string> paths;
  for (int i = 0; i < 100000; ++i)
    paths.push_back("/home/ann/.local/share/applications/vendor" + std::to_string(i % 97) + "/tool" +
                    std::to_string(i) + ".exe");
  for (const auto& p : paths) cache.Add(p);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Contains(paths[i]));
    i = (i + 7919) % paths.size();
  }
}
BENCHMARK(BM_ScanCacheHit);

void BM_ScanCacheMiss(benchmark::State& state) {
  kv::ScanCache cache;
  for (int i = 0; i < 100000; ++i) cache.Add("/usr/lib/x86_64-linux-gnu/lib" + std::to_string(i) + ".so");
  const std::string path = "/home/ann/Downloads/setup-installer-2026.exe";
  for (auto _ : state) benchmark::DoNotOptimize(cache.Contains(path));
}
BENCHMARK(BM_ScanCacheMiss);

}  // namespace

BENCHMARK_MAIN();
