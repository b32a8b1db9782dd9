// Fuzzy hashing throughput, lookups against 10,000 signatures, and parsing a
// 5 MB PE image with the scanner's default limits.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/db/fuzzy_hash_db.h"
#include "lib/fuzzy_hash.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/fixtures/pe_writer.h"

namespace {

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

void BM_FuzzyHashBuffer(benchmark::State& state) {
  auto data = Random(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    kv::TFuzzyHash h;
    kv::FuzzyHashBuffer(data.data(), data.size(), h);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FuzzyHashBuffer)->Arg(4096)->Arg(65536)->Arg(524287)->Arg(1048575);

// 10,000 signatures of hashes of random data (block sizes as real files give
// them), queried with hashes of other random data of similar sizes: the
// usual case of a clean file, which compares against every signature of its
// block size and matches none.
void BM_FindAmong10k(benchmark::State& state) {
  kv::TFuzzyHashSignature list;
  std::vector<kv::TFuzzyHash> sigs;
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) {
    auto data = Random(2048 + rng() % 200000, static_cast<uint32_t>(i));
    kv::TFuzzyHash h;
    kv::FuzzyHashBuffer(data.data(), data.size(), h);
    h.score = 80;
    sigs.push_back(h);
  }
  list.Assign(sigs);
  std::vector<kv::TFuzzyHash> queries;
  for (int i = 0; i < 64; ++i) {
    auto data = Random(2048 + rng() % 200000, 100000u + static_cast<uint32_t>(i));
    kv::TFuzzyHash q;
    kv::FuzzyHashBuffer(data.data(), data.size(), q);
    queries.push_back(q);
  }
  size_t i = 0;
  for (auto _ : state) {
    kv::TFuzzyHash q = queries[i++ % queries.size()];
    benchmark::DoNotOptimize(list.Find(q));
  }
}
BENCHMARK(BM_FindAmong10k)->Unit(benchmark::kMicrosecond);

void BM_ParsePe5MB(benchmark::State& state) {
  kvtest::PeSpec spec;
  spec.size_of_headers = 0x400;
  uint32_t va = 0x1000;
  for (int i = 0; i < 5; ++i) {
    auto data = Random(1 << 20, static_cast<uint32_t>(i));
    spec.sections.push_back(kvtest::Section(".s" + std::to_string(i), va, 1 << 20, data));
    va += 1 << 20;
  }
  spec.entry = 0x1000;
  auto image = kvtest::BuildPe(spec);
  for (auto _ : state) {
    kv::TMemoryStream stream(image);
    kv::TPEScanner scanner(stream);
    kv::TCtx ctx;
    ctx.Options = 0x60;
    benchmark::DoNotOptimize(scanner.Execute(&ctx));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_ParsePe5MB)->Unit(benchmark::kMillisecond);

}  // namespace
