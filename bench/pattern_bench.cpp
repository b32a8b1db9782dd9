// The byte-pattern walk over one parsed image: the anchor index against the
// linear walk of every record, for tables of 1k to 100k patterns that do not
// match (the walk's worst case: every record that could match is compared).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/db/virus_signature.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"

namespace {

struct Image {
  Image() {
    std::mt19937 rng(7);
    auto random_bytes = [&](size_t n) {
      kvtest::PeBytes b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    };
    kvtest::PeLayout layout;
    layout.sections = {kvtest::Section(".text", 0x1000, 0x10000, random_bytes(0x10000)),
                     kvtest::Section(".data", 0x11000, 0x4000, random_bytes(0x4000)),
                     kvtest::Section(".rsrc", 0x15000, 0x2000, random_bytes(0x2000))};
    bytes = kvtest::BuildPe(layout);
    stream = std::make_unique<kv::TMemoryStream>(bytes);
    scanner = std::make_unique<kv::TPEScanner>(*stream);
    kv::TCtx ctx;
    scanner->Execute(&ctx);
  }
  kvtest::PeBytes bytes;
  std::unique_ptr<kv::TMemoryStream> stream;
  std::unique_ptr<kv::TPEScanner> scanner;
};

// Entry-point and section patterns ("EP+n", "*", "S0+n", "SL+n") with a
// wildcard or two, none of which matches. `near` of every 100 share their
// first six bytes with the image at their place (the anchor bytes are there,
// the full compare fails); the others are code taken from elsewhere in the
// section.
void LoadTable(kv::TVirusSignature& table, const Image& img, int n, int near) {
  std::mt19937 rng(26);
  const auto& text = img.scanner->arrbuf()[0];
  std::string entry;
  for (int i = 0; i < n; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    const size_t shift = kind == 1 ? 0 : rng() % 64;
    const size_t len = 16 + rng() % 16;
    const size_t from = static_cast<int>(rng() % 100) < near ? shift : 4096 + rng() % 32768;
    std::string sign;
    for (size_t k = 0; k < len; ++k) {
      uint8_t b = text[from + k];
      if (k == len - 1) b ^= 0x5A;  // never a match
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      sign += (k == 8 || k == 11) ? "??" : hex;
    }
    const char* places[] = {"EP+", "*", "S0+", "SL+"};
    std::string card = places[kind];
    if (kind != 1) card += std::to_string(shift);
    entry += "12000001:1:" + card + ":" + sign + "\n";
  }
  kv::TMemoryStream s(std::vector<uint8_t>(entry.begin(), entry.end()));
  table.Load(s);
}

// Arguments: table size, near misses per 100 records.
void BM_ScanPatternsIndexed(benchmark::State& state) {
  static const Image img;
  kv::TVirusSignature table(12);
  LoadTable(table, img, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(table.ScanPatterns(*img.scanner));
}
BENCHMARK(BM_ScanPatternsIndexed)->ArgsProduct({{1000, 10000, 100000}, {1, 100}});

void BM_ScanPatternsLinear(benchmark::State& state) {
  static const Image img;
  kv::TVirusSignature table(12);
  LoadTable(table, img, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(table.ScanPatternsLinear(*img.scanner));
}
BENCHMARK(BM_ScanPatternsLinear)->ArgsProduct({{1000, 10000, 100000}, {1, 100}});

}  // namespace
