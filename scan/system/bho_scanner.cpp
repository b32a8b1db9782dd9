/*
 * Goes through the registered browser helpers in each registry view, looks up the server file of
 * each class and has it checked. The helper key supplies only the class identifiers; the file
 * comes from ClassServerPath, asked with the same view. Counting and listing take every subkey as
 * it is, while DoScan goes on only with names that parse as a GUID.
 */
#include "scan/system/bho_scanner.h"

#include <memory>

#include "lib/guid.h"
#include "scan/system/class_server.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using namespace system_scan;

namespace {

const char* const kBhoKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

}  // namespace

int TBHOScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TBHOScanner::ListObjects() {
  std::vector<std::string> out;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access)))
      for (const auto& name : k->SubKeyNames())
        out.push_back(name + (access ? " (32-bit)" : "") + " - " + ClassServerPath(system_, name, ViewOf(access)));
  return out;
}

void TBHOScanner::DoScan() {
  for (const uint32_t access : kPasses) {
    const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access));
    if (!k) continue;
    for (const auto& name : k->SubKeyNames()) {
      // Asked before each helper, so a stop request leaves the remaining helpers of both passes
      // unread.
      if (Terminated()) return;
      CheckPaused();
      try {
        const auto guid = TGUID::FromString(name);
        if (!guid) continue;  // not a class: not a helper
        const std::string path = ClassServerPath(system_, name, ViewOf(access));
        // Set before the path is tested, so a helper without a server file is still shown as the
        // current object.
        SetCurrentObject(name + " - " + path);
        // The finding names two registry places: the class under CLSID, with the name as read, and
        // the helper's own key, with the identifier written out again from the parsed GUID.
        std::string detection;
        if (!path.empty() && Detected(path, detection, false, true))
          DoFound(std::make_unique<TThreatBHOItem>(access, RegRoot::kClassesRoot, "CLSID\\" + name, path,
                                                   RegRoot::kLocalMachine,
                                                   std::string(kBhoKey) + "\\" + guid->ToString(), *guid, detection, 5,
                                                   &system_.registry()));
        ++fProcessedCount;
      } catch (const std::exception& e) {
        // The error is reported under the helper's name and the loop continues with the next one.
        DoException(e.what(), name, "BHO");
      }
    }
  }
}

}  // namespace kv
