// Fuzz target for the database loader. The first byte picks what the rest of
// the input feeds:
//   0: a de-scrambled archive, loaded as the main and as the add-on archive
//   1: an "index" entry       2: an MD5 table entry      3: identifier texts
// Feeding entries directly lets the fuzzer reach the entry parsers, which the
// archive's checksums would otherwise shield from most mutations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/db/database.h"
#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/stream.h"

namespace {

void Exercise(const kv::TkvbDB& db) {
  kv::TIndexMask m;
  for (uint8_t kind : {1, 2, 4, 7, 12, 15, 13, 255}) {
    m.detectID_b = kind;
    m.type_b = kind;
    (void)db.IndexMaskToName(m);
  }
  kv::TMD5Digest d{};
  (void)db.MD->Search(68, d, nullptr);
  (void)db.AMD->QuickSearch(68, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  static kv::TkvbDB db;  // kept across inputs, as the engine keeps its database
  try {
    switch (mode) {
      case 0: {
        kv::MemorySource source(rest);
        db.LoadArchive(kv::ArchiveKind::Main, source);
        db.LoadArchive(kv::ArchiveKind::Addon, source);
        break;
      }
      case 1: {
        kv::ByteViewStream s(rest);
        try {
          db.INI->Load(s);
        } catch (const std::exception&) {
        }
        db.INI->Init();
        break;
      }
      case 2: {
        kv::ByteViewStream s(rest);
        db.AMD->Load(s);
        break;
      }
      case 3: {
        std::string text(rest.begin(), rest.end());
        kv::TIndexMask m;
        try {
          kv::ParseMask(text, m);
        } catch (const std::exception&) {
        }
        break;
      }
    }
    Exercise(db);
  } catch (const kv::EDBError&) {
    // Unknown detection kinds in Exercise() are expected.
  }
  return 0;
}
