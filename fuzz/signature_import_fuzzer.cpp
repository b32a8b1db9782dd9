// Fuzz target for kvbtool import: the input's first byte picks the kind of
// signature file (a loose .hdb, .hsb, .mdb, .msb, .fp, .sfp, .ndb, .hdu, an
// ignore list, or a .cvd/.cld container; low four bits) and the rest is its content, imported
// into a scratch source folder; with the high four bits all set the outputs
// are written too (flushed to the disk, so only then: it is slow). Public sets come from the network: no line
// may crash the importer or make it write something kvbtool build refuses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/kvbtool/signature_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kKinds[] = {"hdb", "hsb", "mdb", "msb", "fp", "sfp", "ndb", "hdu", "cvd", "cld", "ign2", "ign"};
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("kv-import-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string kind = kKinds[(data[0] & 0x0F) % (sizeof kKinds / sizeof kKinds[0])];
  const bool write = (data[0] & 0xF0) == 0xF0;
  const auto input = dir / ("input." + kind);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  kv::producer::SignatureImporter importer(dir / "out");
  importer.message_limit = 0;
  try {
    importer.CollectIgnoreLists(input);
    importer.ImportFile(input);
    if (write && importer.Converted()) importer.Finish();
  } catch (const std::runtime_error&) {
    // A container that fails its checks: said, nothing written.
  }
  return 0;
}
