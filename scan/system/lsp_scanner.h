// TLSPScanner: the Winsock catalog's provider DLLs (caption 125).
#pragma once

#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

class TLSPScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 125; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
};

}  // namespace kv
