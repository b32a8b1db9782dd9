/*
 * Walks the subkeys of CLSID once for each registry view, finds each class's server file through
 * ClassServerPath and reports the class when that file is detected. GetObjectCount counts each
 * subkey, and DoScan likewise raises fProcessedCount for classes without a server, so progress is
 * measured in the same unit. ListObjects leaves out classes for which no path was found.
 */
#include "scan/system/activex_scanner.h"

#include <memory>

#include "lib/guid.h"
#include "scan/system/class_server.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using namespace system_scan;

int TActiveXScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TActiveXScanner::ListObjects() {
  std::vector<std::string> out;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access)))
      for (const auto& name : k->SubKeyNames()) {
        const std::string path = ClassServerPath(system_, name, ViewOf(access));
        if (!path.empty()) out.push_back(name + (access ? " (32-bit)" : "") + " - " + path);
      }
  return out;
}

void TActiveXScanner::DoScan() {
  for (const uint32_t access : kPasses) {
    const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access));
    if (!k) continue;
    for (const auto& name : k->SubKeyNames()) {
      CheckPaused();
      // Raised before the work that can throw, so a class that fails still counts as processed.
      ++fProcessedCount;
      try {
        // A name that is not a class identifier keeps the previous one.
        if (const auto guid = TGUID::FromString(name)) fCurrentGUID = *guid;
        std::string raw;
        const std::string path = ClassServerPath(system_, name, ViewOf(access), &raw);
        // The raw server text comes back from ClassServerPath beside the path. The comparison is
        // exact: only the bare name ole32.dll is passed over, not a full path ending in it.
        if (raw != "ole32.dll" && !path.empty()) {
          SetCurrentObject(name + " - " + path);
          std::string detection;
          if (Detected(path, detection, true, true))
            DoFound(std::make_unique<TThreatActiveXItem>(access, RegRoot::kClassesRoot, "CLSID\\" + name, path,
                                                         fCurrentGUID, detection, 5, &system_.registry()));
        }
      } catch (const std::exception& e) {
        // An error costs only this class; the loop goes on to the next.
        DoException(e.what(), name, "ActiveX");
      }
      // Leaves both passes at once, after the current class is finished.
      if (Terminated()) return;
    }
  }
}

}  // namespace kv
