// kvscan's scans through the scan controller: quick, full and flash on the
// inspected system, and scan PATH... (a custom scan, or the command line's
// kind), with the program's ignore list, settings (read, never written) and
// scan log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/program_paths.h"
#include "platform/inspected_system.h"
#include "scan/file_scanners.h"
#include "scan/scanner_controller.h"

namespace kvscan {

struct KindScanRequest {
  kv::TScanType kind = kv::stQuick;
  std::vector<std::string> scan_paths;  // the paths of stCustom and stCommandLine
  std::optional<int32_t> options;       // instead of the settings' check options
  int32_t extra_options = 0;            // added to them (--archives, --all-containers)
  bool in_order = false;                // files reported in the order named
  // Every named path in its order: files and folders to scan, and those
  // that cannot be (missing, unreadable, not a regular file), said in their
  // place with one thread, first with more.
  std::vector<kv::TFileScanner::Root> roots;
  // False when the program's folders could not be set up: the scan runs
  // without the ignore list and writes no log.
  bool program_folders = true;
  // Called once the database has loaded: false refuses the scan (it has
  // said why).
  std::function<bool()> after_load;
  std::filesystem::path database_dir;
  kv::ProgramPaths paths;
  std::unique_ptr<kv::platform::InspectedSystem> system;
  bool json = false;
  unsigned threads = 1;
  // Set by Ctrl-C: the scan is aborted as the abort button does it.
  const std::atomic<bool>* stop = nullptr;
  // After a scan that ran to its end: every threat found is backed up into
  // the quarantine and removed, each step printed as the removal log.
  bool clean = false;
  // The cloud lookup of a custom scan (kvscan scan --cloud), at the update
  // address of the settings or at `server`.
  bool cloud = false;
  std::string server;
  // After the scan, its JSON report goes to the log-collection address
  // (when the settings allow reports too).
  bool allow_reports = false;
};

// Why a file could not be checked, asked of the system (the engine answers
// only "error"); "" when it can be read.
std::string WhyNotReadable(const std::string& path);

// The system scanners of a quick scan, each with the objects it would
// examine (not examining them); exit status 0, or 2 when output failed.
int RunScannerList(const std::filesystem::path& database_dir, kv::platform::InspectedSystem& system, bool json);

// Runs the scan; the exit status (0 clean, 1 found, 2 error, 130 aborted).
// With `clean`: 0 when everything found was removed, 1 when something
// remains, 2 on an error.
int RunKindScan(KindScanRequest request);

}  // namespace kvscan
