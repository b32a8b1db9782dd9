// TBHOScanner: browser helper objects in both registry views, each with
// its class's server file (caption 128).
#pragma once

#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

class TBHOScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 128; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
};

}  // namespace kv
