// TActiveXScanner: the in-process servers of HKEY_CLASSES_ROOT\CLSID in
// both registry views (caption 124).
#pragma once

#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

class TActiveXScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 124; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  TGUID fCurrentGUID;
};

}  // namespace kv
