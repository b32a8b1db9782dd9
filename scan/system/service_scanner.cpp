/*
 * Goes through the services key of the machine's registry, works out which file each service runs
 * and has the engine check it. DoScan and ListObjects both get their paths from ServiceFile, so a
 * listing shows the text that a scan would check. Detected, from the base class, then maps the
 * path to this machine and decides whether it needs checking.
 */
#include "scan/system/service_scanner.h"

#include <memory>
#include <optional>

#include "lib/str_utils.h"
#include "platform/command_line.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using namespace system_scan;

std::string TServiceScanner::ServiceFile(const std::string& name) const {
  const auto image = ReadString(system_.registry(), RegRoot::kLocalMachine, std::string(kServicesKey) + "\\" + name,
                                "ImagePath");
  std::string path = image ? platform::ExpandPathMacros(system_, *image) : "";
  if (name.empty() || path.empty()) return path;
  // A quoted image ends at its closing quote, which drops arguments: "c:\a b\x.exe" -s becomes
  // c:\a b\x.exe.
  if (path[0] == '"') {
    path.erase(0, 1);
    if (const size_t quote = path.find('"'); quote != std::string::npos) path.erase(quote);
  }
  if (path.rfind("\\??\\", 0) == 0) path.erase(0, 4);
  const std::string windows = system_.files().Folder(platform::KnownFolder::kWindows).value_or("");
  const std::string system_dir = system_.files().Folder(platform::KnownFolder::kSystem).value_or("");
  // A relative image is taken from the Windows folder: system32\drivers\x.sys becomes
  // C:\Windows\system32\drivers\x.sys.
  if (path.rfind("system32\\", 0) == 0) path = windows + "\\" + path;
  else if (path.rfind("\\systemroot\\", 0) == 0) path = windows + "\\" + path.substr(12);
  // Compared without case: the folder's macro brings in the system's own
  // spelling ("C:\Windows\system32"), the rest is lower-cased.
  const std::string svchost = LowerText(system_dir) + "\\svchost.exe -k ";
  if (!system_dir.empty())
    if (const std::string lower = LowerText(path); lower.rfind(svchost, 0) == 0)
      path = lower.substr(svchost.size());  // a group name, no file
  return path;
}

int TServiceScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey, ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TServiceScanner::ListObjects() {
  std::vector<std::string> out;
  if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey))
    for (const auto& name : k->SubKeyNames()) out.push_back(name + " - " + ServiceFile(name));
  return out;
}

void TServiceScanner::DoScan() {
  const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey);
  if (!k) return;
  for (const auto& name : k->SubKeyNames()) {
    if (Terminated()) return;
    CheckPaused();
    // The try block sits inside the loop, so a service that throws is reported and the next one
    // still gets its turn.
    try {
      const std::string path = ServiceFile(name);
      ++fProcessedCount;
      fCurrentServiceName = name;
      SetCurrentObject(name + " - " + path);
      std::string detection;
      // The last argument makes Detected pass by text that names no regular file, such as the
      // group name ServiceFile leaves for svchost.
      if (!path.empty() && Detected(path, detection, true, true))
        DoFound(std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, std::string(kServicesKey) + "\\" + name,
                                                     path, name, detection, 5, &system_.registry()));
    } catch (const std::exception& e) {
      DoException(e.what(), name, "Service");
    }
  }
}

}  // namespace kv
