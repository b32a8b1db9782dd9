// THacksScanner: five groups of registry settings that malware bends
// (Internet Explorer's start-menu command, a proxy on this machine, the
// program associations and shell commands of .exe, policy values),
// reported as values to repair (caption 127).
#pragma once

#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

class THacksScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override { return 5; }
  int GetCaption() const override { return 127; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  void CheckIEStartMenuCommand();
  void CheckProxy();
  void CheckExeAssociation();
  void CheckExeShellKey();
  void CheckPolicyValue();
};

}  // namespace kv
