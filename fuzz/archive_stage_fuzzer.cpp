// Fuzz target for the archive stage: the input is checked as a file named
// "input.zip" with archives on, so its first bytes pick the reader (ZIP, RAR,
// 7z, CAB) and every member goes through the pipeline. Empty tables: the
// interest is in reading hostile archives, not in detections.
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
  checker.Check(stream, detect, kv::kDefaultScanOptions | kv::kOptArchives | kv::kOptIgnoreCheckedList |
                                    kv::kOptSizeCap,
                nullptr, nullptr, "input.zip");
  return 0;
}
