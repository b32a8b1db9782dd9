// TServiceScanner: the services' image files (caption 126).
#pragma once

#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

class TServiceScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 126; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  // The image file of a service as the scanner checks it ("" when none).
  std::string ServiceFile(const std::string& name) const;
  std::string fCurrentServiceName;
};

}  // namespace kv
