// Fuzz target for quarantine record files: the input is read as a record;
// one that reads must write back to bytes that read to the same record
// (the listing of a quarantine folder never trusts a record file).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "remedy/quarantine_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<kv::TQuarantineItem> item;
  try {
    item = kv::TQuarantineItem::Deserialize(data, size);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto once = item->Serialize();
  const auto again = kv::TQuarantineItem::Deserialize(once.data(), once.size())->Serialize();
  if (once != again) std::abort();
  (void)item->GetDisplayValue();
  return 0;
}
