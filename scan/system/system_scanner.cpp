#include "scan/system/system_scanner.h"

#include <filesystem>

#include "lib/os_path.h"
#include "scan/virus_checker.h"

namespace kv {
namespace fs = std::filesystem;

SystemScanner::SystemScanner(const platform::InspectedSystem& system)
    : Check([this](const std::string& file, std::string& name, int32_t options) {
        uint8_t result = 0;
        return TVirusChecker::CheckFile(file, name, options, result, nullptr, last_md5_.data());
      }),
      system_(system) {}

std::string SystemScanner::HostOf(const std::string& path) const {
  if (path.empty()) return "";
  const auto host = system_.files().HostPath(path);
  return host ? PathUtf8(*host) : "";
}

bool SystemScanner::FileExists(const std::string& path) const {
  const std::string host = HostOf(path);
  std::error_code ec;
  return !host.empty() && fs::is_regular_file(Utf8Path(host), ec);
}

bool SystemScanner::Detected(const std::string& path, std::string& name, bool use_cache, bool only_existing) {
  const std::string host = HostOf(path);
  if (host.empty()) return false;
  std::error_code ec;
  if (only_existing && !fs::is_regular_file(Utf8Path(host), ec)) return false;
  if (use_cache && IsInScanCache(host)) return false;
  name.clear();
  last_md5_.fill(0);
  const bool detected = Check(host, name, ScanOptions) == 1;
  if (!detected && use_cache) AddToScanCache(host);
  if (detected) checked_[host] = IdentityOf(Utf8Path(host), last_md5_);
  return detected;
}

void SystemScanner::StampFound(TThreatBaseItem& threat) {
  switch (threat.Category()) {
    case TThreatCategory::tcFolder: {
      auto& folder = static_cast<TThreatFolderItem&>(threat);
      const std::string host = HostOf(folder.Path);
      if (!folder.Checked) folder.Checked = host.empty() ? FileIdentity{} : IdentityOf(Utf8Path(host));
      return;
    }
    case TThreatCategory::tcFile:  // files and Winsock providers
    case TThreatCategory::tcActiveX:
    case TThreatCategory::tcBHO:
    case TThreatCategory::tcService: break;  // a file is removed: stamp it below
    default: return;  // registry findings; a process is ended, not deleted (its image is a finding of its own)
  }
  auto* file = static_cast<TThreatFileItem*>(&threat);
  if (file->Checked) return;
  const std::string host = HostOf(file->FileName);
  if (host.empty()) {
    file->Checked = FileIdentity{};
    return;
  }
  if (const auto it = checked_.find(host); it != checked_.end()) {
    file->Checked = it->second;
    return;
  }
  // Named otherwise than when it was checked (an 8.3 alias written out):
  // the check's identity when the object is the same one.
  const FileIdentity now = IdentityOf(Utf8Path(host));
  for (const auto& [path, seen] : checked_)
    if (seen.SameObject(now)) {
      file->Checked = seen;
      return;
    }
  file->Checked = now;  // not checked by content (a place rule): as it is now
}

}  // namespace kv
