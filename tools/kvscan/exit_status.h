// The exit status of kvscan's scans (quick, full, flash, scan PATH...),
// from how the run ended.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvscan {

struct KindScanEnd {
  bool aborted = false;           // Ctrl-C (or SIGTERM) ended the scan
  bool output_failed = false;     // what the scan printed did not all reach its output
  bool log_failed = false;        // the scan log could not be written
  bool clean = false;             // --clean: what was found was to be removed
  bool cleaning_stopped = false;  // --clean could not go on (no quarantine folder)
  size_t threats = 0;             // threats found
  size_t remaining = 0;           // --clean: threats found and not removed
  uint64_t errors = 0;            // objects that could not be examined
};

// 130 when aborted; 2 when output, the log or cleaning failed. With
// --clean: 1 while anything found remains, else 2 after errors, else 0.
// Without: 1 when anything was found, else 2 after errors, else 0.
inline int KindScanExitStatus(const KindScanEnd& end) {
  if (end.aborted) return 130;
  if (end.output_failed || end.log_failed || end.cleaning_stopped) return 2;
  if (end.clean) return end.remaining ? 1 : end.errors ? 2 : 0;
  if (end.threats) return 1;
  return end.errors ? 2 : 0;
}

}  // namespace kvscan
