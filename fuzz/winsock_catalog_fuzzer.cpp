// Fuzz target for the Winsock catalog's packed entries: the input is one
// PackedCatalogItem as an offline SYSTEM hive may hold it (any length, any
// bytes); what comes out must be a GUID text and texts of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/offline/offline_windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> packed(data, data + size);
  const auto provider = kv::platform::UnpackWinsockCatalogItem(packed);
  if (!provider) return 0;
  if (provider->id.size() != 38 || provider->path.size() > 260 || provider->description.size() > 256 * 3)
    std::abort();
  return 0;
}
