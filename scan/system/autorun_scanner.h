// TAutorunScanner: the Run, RunOnce, policy Run and AppCertDlls values in
// both registry views, and the system's start-up places outside the
// registry (on the Linux host: XDG autostart, systemd units, crontabs,
// rc.local) (caption 123).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "scan/system/system_scanner.h"

namespace kv {

class TAutorunScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 123; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  void ScanRunKey(platform::RegRoot root, const std::string& key, uint32_t access, bool count_only);
  void ScanLinuxAutostart(bool count_only, std::vector<std::string>* list);
  int fTotalItems = 0;
  std::string fCurrentRegKey, fCurrentRegName;
  uint32_t fAccess = 0;
};

}  // namespace kv
