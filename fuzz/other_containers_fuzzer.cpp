// Fuzz target for the other containers (option 0x40000): the input is checked
// as a file named "input.bin.gz" with archives and other containers on, so
// any container format or compression filter libarchive knows may take it,
// and a single compressed stream becomes one member. Empty tables: the
// interest is in reading hostile containers, not in detections.
#include <cstddef>
#include <cstdint>

#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "lib/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kv::TkvbDB db;
  static kv::TChecker checker(db);
  kv::ByteViewStream stream({data, size});
  kv::TDetect detect;
  checker.Check(stream, detect,
                kv::kDefaultScanOptions | kv::kOptArchives | kv::kOptOtherContainers | kv::kOptIgnoreCheckedList |
                    kv::kOptSizeCap,
                nullptr, nullptr, "input.bin.gz");
  return 0;
}
