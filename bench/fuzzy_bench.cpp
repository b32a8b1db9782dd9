// Fuzzy hashing throughput, lookups against 10,000 signatures, and parsing a
// 5 MB PE image with the scanner's default limits.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/db/fuzzy_hash_db.h"
#include "lib/fuzzy_hash.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"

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

// 10,000 signatures queried with hashes of files. With the shared reference
// set present (../shared/bench: make_sigs.py's ssdeep/known10k.txt and the
// corpus' pe/ files) those are used, as `ssdeep -m` uses them; otherwise
// hashes of random data stand in (all bunched into few block sizes: a worse
// case than real signature sets).
void BM_FindAmong10k(benchmark::State& state) {
  kv::TFuzzyHashSignature list;
  std::vector<kv::TFuzzyHash> sigs;
  std::vector<kv::TFuzzyHash> queries;
  const char* known = "/tmp/kvsigs/ssdeep/known10k.txt";
  // Queries: the pe/ files themselves (each has its signature in the set) or
  // ELF files (none has): the clean-file case compares with every signature
  // of its block size.
  const char* pe = state.range(1) ? "/tmp/kvcorpus/pe" : "/tmp/kvcorpus/elf";
  if (std::filesystem::exists(known) && std::filesystem::exists(pe)) {
    std::ifstream in(known);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ssdeep", 0) == 0) continue;
      auto c1 = line.find(':'), c2 = line.find(':', c1 + 1), comma = line.find(',', c2 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos || comma == std::string::npos) continue;
      kv::TFuzzyHash h;
      h.block = static_cast<uint32_t>(std::stoul(line.substr(0, c1)));
      h.hash1 = kv::EliminateSequences(line.substr(c1 + 1, c2 - c1 - 1));
      h.hash2 = line.substr(c2 + 1, comma - c2 - 1);
      h.score = static_cast<uint8_t>(state.range(0));
      sigs.push_back(h);
    }
    std::vector<uint8_t> buf;
    for (const auto& e : std::filesystem::recursive_directory_iterator(pe)) {
      if (!e.is_regular_file() || queries.size() >= 256) continue;
      std::ifstream f(e.path(), std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(f), {});
      kv::TFuzzyHash q;
      if (kv::FuzzyHashBuffer(buf.data(), buf.size(), q) == 0) queries.push_back(q);
    }
    state.SetLabel(state.range(1) ? "known10k.txt, queries: pe/ (in the set)" : "known10k.txt, queries: elf/ (not in the set)");
  } else {
    std::mt19937 rng(7);
    for (int i = 0; i < 10000; ++i) {
      auto data = Random(2048 + rng() % 200000, static_cast<uint32_t>(i));
      kv::TFuzzyHash h;
      kv::FuzzyHashBuffer(data.data(), data.size(), h);
      h.score = 80;
      sigs.push_back(h);
    }
    for (int i = 0; i < 64; ++i) {
      auto data = Random(2048 + rng() % 200000, 100000u + static_cast<uint32_t>(i));
      kv::TFuzzyHash q;
      kv::FuzzyHashBuffer(data.data(), data.size(), q);
      queries.push_back(q);
    }
    state.SetLabel("synthetic set");
  }
  list.Assign(sigs);
  size_t i = 0;
  for (auto _ : state) {
    kv::TFuzzyHash q = queries[i++ % queries.size()];
    benchmark::DoNotOptimize(list.Find(q));
  }
}
// Arguments: signature threshold, queries from pe/ (1) or elf/ (0).
BENCHMARK(BM_FindAmong10k)->Args({80, 0})->Args({1, 0})->Args({80, 1})->Unit(benchmark::kMicrosecond);

void BM_ParsePe5MB(benchmark::State& state) {
  kvtest::PeLayout layout;
  layout.size_of_headers = 0x400;
  uint32_t va = 0x1000;
  for (int i = 0; i < 5; ++i) {
    auto data = Random(1 << 20, static_cast<uint32_t>(i));
    layout.sections.push_back(kvtest::Section(".s" + std::to_string(i), va, 1 << 20, data));
    va += 1 << 20;
  }
  layout.entry = 0x1000;
  auto image = kvtest::BuildPe(layout);
  for (auto _ : state) {
    kv::TMemoryStream stream(image);
    kv::TPEScanner scanner(stream);
    kv::TCtx ctx;
    ctx.Options = kv::kCtxDetectBroken;
    benchmark::DoNotOptimize(scanner.Execute(&ctx));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_ParsePe5MB)->Unit(benchmark::kMillisecond);

}  // namespace
