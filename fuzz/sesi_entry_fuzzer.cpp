// Fuzz target for the "sesi" entry loader and its search: the input is loaded
// as an entry and searched with the sections of a fixed small image.
#include <cstddef>
#include <cstdint>

#include "engine/db/sesi_item.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"

namespace {
const kvtest::PeBytes& Image() {
  static const kvtest::PeBytes image = [] {
    kvtest::PeLayout layout;
    layout.size_of_headers = 0x400;
    layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, kvtest::PeBytes(0x200, 1)),
                     kvtest::Section("UPX0", 0x2000, 0x1000, kvtest::PeBytes(0x200, 2))};
    return kvtest::BuildPe(layout);
  }();
  return image;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TSeSiItem table(7);
  kv::ByteViewStream entry({data, size});
  try {
    table.Load(entry);
  } catch (const std::exception&) {
    return 0;  // two malformed lines: the entry fails
  }
  kv::TMemoryStream image(Image());
  kv::TPEScanner scanner(image);
  kv::TCtx ctx;
  scanner.Execute(&ctx);
  (void)table.Search(scanner);
  return 0;
}
