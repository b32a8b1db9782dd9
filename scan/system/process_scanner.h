// TMemoryScanner: every running process's image (caption 122); the
// processes as the system lists them, merged by PID (TLoadedProcesses).
// GetObjectCount, asked from the counting thread, waits until DoScan has
// listed the processes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "scan/system/system_scanner.h"

namespace kv {

// The processes of the system, merged by PID from its sources: at most one
// entry per process, in order of first discovery.
struct TProcess {
  uint32_t PID = 0, ParentID = 0;
  std::string ProcessName, FileName;
  // Where the image can be read even when its file was deleted or replaced
  // (/proc/PID/exe on Linux); "" to read FileName.
  std::string ImageHandle;
};
class TLoadedProcesses {
 public:
  explicit TLoadedProcesses(const platform::InspectedSystem& system);
  // Appends, or completes the entry of the same PID (parent and name when
  // missing) and answers false.
  bool AddProcess(const TProcess& process);
  std::vector<TProcess> List;
};

class TMemoryScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
  // Waits until DoScan has listed the processes (or the scan ends).
  int GetObjectCount() override;
  int GetCaption() const override { return 122; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
  void DoTerminate() override;

 private:
  void ScanProcess(const TProcess& process);
  uint32_t fCurrentPID = 0;
  int fCount = 0;
  bool counted_ = false;
  std::mutex count_lock_;
  std::condition_variable fCountEvent;
};

}  // namespace kv
