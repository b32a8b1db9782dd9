// Fuzz target for the "mask" entry loader and the byte-pattern walk: the input
// is loaded as an entry and scanned against two fixed images; the indexed walk
// must give the linear walk's answer (a difference aborts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/db/virus_signature.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"

namespace {
kvtest::PeBytes Ramp(size_t n, uint8_t step) {
  kvtest::PeBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * step);
  return b;
}

const std::vector<kvtest::PeBytes>& Images() {
  static const std::vector<kvtest::PeBytes> images = [] {
    kvtest::PeLayout a;
    a.sections = {kvtest::Section(".text", 0x1000, 0x1000, Ramp(0x1000, 1)),
                  kvtest::Section("s1", 0x2000, 0x1000, Ramp(16, 3)),
                  kvtest::Section("s2", 0x3000, 0x1000, {}),
                  kvtest::Section("s3", 0x4000, 0x1000, Ramp(0x300, 0))};
    kvtest::PeLayout b;
    b.entry = 0x1FF0;  // near the end of the only section: a short entry-point buffer
    b.sections = {kvtest::Section(".text", 0x1000, 0x1000, Ramp(0x1000, 5))};
    return std::vector<kvtest::PeBytes>{kvtest::BuildPe(a), kvtest::BuildPe(b)};
  }();
  return images;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TVirusSignature table(12);
  kv::ByteViewStream entry({data, size});
  try {
    table.Load(entry);
  } catch (const std::exception&) {
    return 0;  // a malformed line fails the entry
  }
  for (const auto& bytes : Images()) {
    kv::TMemoryStream image(bytes);
    kv::TPEScanner scanner(image);
    kv::TCtx ctx;
    scanner.Execute(&ctx);
    if (table.ScanPatterns(scanner) != table.ScanPatternsLinear(scanner)) std::abort();
  }
  return 0;
}
