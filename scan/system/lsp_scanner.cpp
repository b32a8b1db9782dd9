/*
 * Runs the detection over the DLL of each Winsock catalog provider and reports a hit together with
 * the provider's id.
 */
#include "scan/system/lsp_scanner.h"

#include <memory>

#include "lib/guid.h"
#include "platform/command_line.h"

namespace kv {

int TLSPScanner::GetObjectCount() { return static_cast<int>(system_.winsock().List().size()); }

std::vector<std::string> TLSPScanner::ListObjects() {
  std::vector<std::string> out;
  for (const auto& p : system_.winsock().List())
    out.push_back(p.id + " - " + platform::ExpandPathMacros(system_, p.path) + " (" + p.description + ")");
  return out;
}

void TLSPScanner::DoScan() {
  for (const auto& provider : system_.winsock().List()) {
    CheckPaused();
    // Counted before the work, so a provider that throws is counted as well.
    ++fProcessedCount;
    try {
      const std::string path = platform::ExpandPathMacros(system_, provider.path);
      SetCurrentObject(path);
      std::string detection;
      const auto guid = TGUID::FromString(provider.id);
      // The finding needs a parsed GUID; when the id does not parse, the test stops there and the
      // DLL is not scanned.
      if (guid && Detected(path, detection, true))
        DoFound(std::make_unique<TThreatLSPItem>(*guid, path, detection, 5));
    } catch (const std::exception& e) {
      DoException(e.what(), provider.path, "LSP");
    }
    if (Terminated()) return;
  }
}

}  // namespace kv
