// Fuzz target for the "fuzzy" entry loader and the fuzzy hash itself: the
// input is loaded as an entry, then hashed, and the hash is looked up in the
// lists just loaded.
#include <cstddef>
#include <cstdint>

#include "engine/db/fuzzy_hash_db.h"
#include "lib/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TFuzzyHashDB db(0);
  kv::ByteViewStream stream({data, size});
  try {
    db.Load(stream);
  } catch (const std::exception&) {
    // Two malformed lines fail the entry; the table is then empty.
  }
  db.SetFuzzyLevel(static_cast<int32_t>(size % 7) * 40);
  kv::TFuzzyHash h;
  if (kv::FuzzyHashBuffer(data, size, h) == 0) {
    for (auto* list : {&db.General(), &db.Section(), &db.Icon()}) {
      kv::TFuzzyHash q = h;
      list->Find(q);
      for (int32_t i = 0; i < list->Count() && i < 8; ++i) (void)kv::FuzzyCompare(list->GetItem(i), h);
    }
  }
  return 0;
}
