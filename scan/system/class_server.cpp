/*
 * Finds the file that serves a COM class by reading the class's key under the classes root, in the
 * caller's registry view, and resolving the registered text to a path.
 */
#include "scan/system/class_server.h"

#include "platform/command_line.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using platform::RegView;
using namespace system_scan;

std::string ClassServerPath(const platform::InspectedSystem& system, const std::string& clsid, RegView view,
                            std::string* raw) {
  const auto& reg = system.registry();
  const std::string base = "CLSID\\" + clsid;
  if (!reg.OpenKey(RegRoot::kClassesRoot, base, view)) return "";
  std::string value;
  // An InprocServer32 key that opens settles the choice: if its default value is missing or not
  // text, the value stays empty and InstalledVersion is not tried.
  if (const auto server = reg.OpenKey(RegRoot::kClassesRoot, base + "\\InprocServer32", view)) {
    const auto v = server->Value("");
    if (v && IsText(*v)) value = platform::RegValueText(*v);
  } else if (const auto installed = reg.OpenKey(RegRoot::kClassesRoot, base + "\\InstalledVersion", view)) {
    const auto v = installed->Value("Path");
    if (v && IsText(*v)) value = platform::RegValueText(*v);
  }
  if (raw) *raw = value;
  return platform::ResolveFilePath(system, value);
}

}  // namespace kv
