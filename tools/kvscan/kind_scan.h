// kvscan quick | full | flash: a scan of a kind through the scan
// controller, on the inspected system, with the program's ignore list,
// settings (read, never written) and scan log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/program_paths.h"
#include "platform/inspected_system.h"

namespace kvscan {

struct KindScanRequest {
  uint8_t kind = 180;  // 180 quick, 181 full, 182 flash
  std::filesystem::path database_dir;
  kv::ProgramPaths paths;
  std::unique_ptr<kv::platform::InspectedSystem> system;
  bool json = false;
  unsigned threads = 1;
  // Set by Ctrl-C: the scan is aborted as the abort button does it.
  const std::atomic<bool>* stop = nullptr;
};

// Runs the scan; the exit status (0 clean, 1 found, 2 error, 130 aborted).
int RunKindScan(KindScanRequest request);

}  // namespace kvscan
