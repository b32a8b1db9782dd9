// MD5 table lookups: QuickSearch is logarithmic; Search for a size that no
// record has is a constant-time rejection whatever the table's size.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

namespace {

kv::TMD5Signature& Table(size_t n) {
  static std::map<size_t, std::unique_ptr<kv::TMD5Signature>> tables;
  auto& t = tables[n];
  if (!t) {
    t = std::make_unique<kv::TMD5Signature>(15);
    t->Assign(kvbench::RandomRecords(n));
  }
  return *t;
}

void BM_QuickSearchHit(benchmark::State& state) {
  auto& table = Table(static_cast<size_t>(state.range(0)));
  auto recs = table.Records();
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = recs->FArrSign[(i++ * 7919) % recs->FArrSign.size()];
    benchmark::DoNotOptimize(table.QuickSearch(static_cast<int32_t>(r.size), r.md5));
  }
}
BENCHMARK(BM_QuickSearchHit)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_QuickSearchMiss(benchmark::State& state) {
  auto& table = Table(static_cast<size_t>(state.range(0)));
  kv::TMD5Digest d{};
  uint32_t k = 0;
  for (auto _ : state) {
    d[0] = static_cast<uint8_t>(k);
    d[1] = static_cast<uint8_t>(k >> 8);
    ++k;
    benchmark::DoNotOptimize(table.QuickSearch(4096, d));
  }
}
BENCHMARK(BM_QuickSearchMiss)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_SearchAbsentSize(benchmark::State& state) {
  auto& table = Table(static_cast<size_t>(state.range(0)));
  // Sizes below 1 KiB are never in these tables.
  int32_t size = 1;
  for (auto _ : state) {
    kv::TMD5Digest d{};
    benchmark::DoNotOptimize(table.Search(size, d, nullptr));
    size = size % 1000 + 1;
  }
}
BENCHMARK(BM_SearchAbsentSize)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_SearchPresentSizeKnownDigest(benchmark::State& state) {
  auto& table = Table(static_cast<size_t>(state.range(0)));
  auto recs = table.Records();
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = recs->FArrSign[(i++ * 7919) % recs->FArrSign.size()];
    kv::TMD5Digest d = r.md5;
    d[15] ^= 1;  // same size, different digest: the run of equal keys is searched
    benchmark::DoNotOptimize(table.Search(static_cast<int32_t>(r.size), d, nullptr));
  }
}
BENCHMARK(BM_SearchPresentSizeKnownDigest)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace
