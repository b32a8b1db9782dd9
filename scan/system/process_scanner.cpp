#include "scan/system/process_scanner.h"

#include <filesystem>
#include <memory>

#include "lib/str_utils.h"

namespace kv {
namespace fs = std::filesystem;

TLoadedProcesses::TLoadedProcesses(const platform::InspectedSystem& system) {
  // One source here: the system's process list (on Linux, /proc).
  for (const auto& p : system.processes().List()) {
    TProcess process;
    process.PID = p.id;
    process.ParentID = p.parent_id;
    process.ProcessName = p.name;
    process.FileName = Trim(p.image_path);
    AddProcess(process);
  }
  for (auto& p : List) {
    if (p.ProcessName.empty()) p.ProcessName = fs::path(p.FileName).filename().string();
    if (p.PID == 0) continue;
    // A running image can be read through the process even when its file
    // was deleted or replaced since it started.
    auto image = system.processes().ReadableImage(p.PID, p.FileName);
    p.FileName = std::move(image.path);
    p.ImageHandle = std::move(image.handle);
  }
}

bool TLoadedProcesses::AddProcess(const TProcess& process) {
  for (auto& p : List)
    if (p.PID == process.PID) {
      if (p.ParentID == 0) p.ParentID = process.ParentID;
      if (p.ProcessName.empty()) p.ProcessName = process.ProcessName;
      return false;
    }
  List.push_back(process);
  return true;
}

int TMemoryScanner::GetObjectCount() {
  std::unique_lock<std::mutex> hold(count_lock_);
  fCountEvent.wait(hold, [this] { return counted_ || Terminated(); });
  return fCount;
}

void TMemoryScanner::DoTerminate() {
  SystemScanner::DoTerminate();
  std::lock_guard<std::mutex> hold(count_lock_);
  fCountEvent.notify_all();  // a count that will never come is not waited for
}

std::vector<std::string> TMemoryScanner::ListObjects() {
  std::vector<std::string> out;
  for (const auto& p : TLoadedProcesses(system_).List)
    out.push_back(std::to_string(p.PID) + "  " + p.ProcessName + "  " + (p.FileName.empty() ? "-" : p.FileName));
  return out;
}

void TMemoryScanner::DoScan() {
  TLoadedProcesses processes(system_);
  {
    std::lock_guard<std::mutex> hold(count_lock_);
    fCount = static_cast<int>(processes.List.size());
    counted_ = true;
  }
  fCountEvent.notify_all();
  for (const auto& p : processes.List) {
    if (Terminated()) break;
    CheckPaused();
    try {
      ScanProcess(p);
    } catch (const std::exception& e) {
      DoException(e.what(), p.ProcessName, "Memory");
    }
  }
}

void TMemoryScanner::ScanProcess(const TProcess& p) {
  fCurrentPID = p.PID;
  if (p.PID == 0) return;
  ++fProcessedCount;
  SetCurrentObject(p.FileName);
  if (p.FileName.empty()) return;  // a process whose image cannot be read (another user's, or gone)
  std::string name;
  bool detected;
  if (p.ImageHandle.empty()) {
    detected = Detected(p.FileName, name, true);
  } else {
    // Read through the process; the file at its path (if any) is not this
    // image, so nothing is cached for it.
    detected = Check(p.ImageHandle, name, ScanOptions) == 1;
  }
  if (!detected) return;
  DoFound(std::make_unique<TThreatMemoryItem>(p.PID, p.FileName, name, 5));
  // The image's file is a threat of its own when it is still the image.
  if (p.ImageHandle.empty()) DoFound(std::make_unique<TThreatFileItem>(p.FileName, name, 5, &system_.files()));
}

}  // namespace kv
