/*
 * Records an entry's length, capped at INT32_MAX, then runs the table's own parser, emptying the
 * table if that throws.
 */
#include "engine/db/db_object.h"

#include "lib/stream.h"

namespace kv {

void TDataBaseObject::Load(TStream& stream) {
  const int64_t size = stream.Size();
  FSize.store(size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), std::memory_order_relaxed);
  try {
    LoadFromStream(stream);
  } catch (...) {
    ClearItems();
    throw;
  }
}

void TDataBaseObject::LoadFromStream(TStream&) {}

}  // namespace kv
