// The clean action: each threat is backed up into the quarantine and then
// removed through the cleaner. The removal logger hears every step.
//
// A threat whose backup fails is not touched (the log says why), unless
// every one of its objects was backed up and removed by an earlier threat
// of the same clean: it counts as removed. When a
// removal fails, the records of objects that are still in place unchanged
// are deleted again, since nothing of them was lost; a record whose object
// is gone or changed (or a registry key's, which is not compared) is kept,
// so that a half-done removal never costs a backup.
//
// What was checked is what is removed: a file or folder the scan checked
// is backed up from, and removed as, that very object; one that changed
// since (see TCleaner::DeleteCheckedFile) is left and the threat remains,
// with the reason kChangedSinceChecked.
#pragma once

#include <string>
#include <vector>

#include "remedy/cleaner.h"
#include "remedy/quarantine.h"
#include "remedy/threats.h"

namespace kv {

// The reason of a threat left because its object is not what the scan
// checked (replaced, rewritten, or reached through a link since).
inline constexpr char kChangedSinceChecked[] = "changed since it was checked";

struct TThreatRemoval {
  const TThreatBaseItem* threat = nullptr;
  bool removed = false;
  std::string why;                 // when not removed
  std::vector<TGUID> records;      // the quarantine records that back it up now
};

// `terminate_ie`: the TerminateIE setting (every "iexplore.exe" ended first).
std::vector<TThreatRemoval> RemoveThreats(const std::vector<const TThreatBaseItem*>& threats,
                                          TQuarantineController& quarantine, TCleaner& cleaner, bool terminate_ie);

}  // namespace kv
