// Fuzz target for the "pl" entry: the input is loaded as a place-rule table
// with a full set of folder values (single folders, per-user lists of
// several users, LocalLow), and every record's C form is read back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/db/place_item.h"
#include "lib/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kv::TPlaceItem table(0);
  static bool ready = [] {
    kv::PlaceFolders f;
    f.single = {{"%programfiles%", "c:\\program files"}, {"%windir%", "c:\\windows"}, {"%temp%", "c:\\t"}};
    f.single86 = {{"%programfiles%", "c:\\program files (x86)"}};
    f.per_user = {{"AppData", {"c:\\u\\a", "", "c:\\u\\b"}}, {"Local AppData", {"c:\\l\\a", "c:\\l\\b"}},
                  {"LocalLow", {"c:\\ll\\a"}}, {"Profile", {"c:\\u"}}};
    f.system_dir = "c:\\windows\\system32";
    f.windows_dir = "c:\\windows";
    f.system86_dir = "c:\\windows\\syswow64";
    table.SetFolders(std::make_shared<const kv::PlaceFolders>(f));
    return true;
  }();
  (void)ready;
  kv::ByteViewStream stream({data, size});
  try {
    table.Load(stream);
  } catch (const std::exception&) {
    return 0;  // a second malformed line: the archive would fail
  }
  size_t total = 0;
  for (int32_t i = 0; i < table.Count(); ++i) {
    const ::TPlaceItemRec* rec = table.GetItemC(i);
    if (!rec) std::abort();
    total += std::strlen(rec->item) + std::strlen(rec->item86) + std::strlen(rec->reg_value);
    for (uint32_t k = 0; k < rec->item_list_count; ++k) total += std::strlen(rec->item_list[k]);
  }
  return total == SIZE_MAX;
}
