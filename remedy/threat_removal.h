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
//
// Registry changes of a clean are made in one batch (Registry::BeginBatch):
// an offline system's registry files are written once, at the end. Until
// then the removal log is held back from the first registry change on, so
// that nothing is said removed before it is on disk; a threat whose changes
// went to a file that could not be written is not removed (its backups
// stay, its log items end as failed with why).
//
// `stop`, asked before each threat, ends the clean after the threat in
// hand (what was done so far is written and logged); the threats not
// reached are answered as not removed, untouched and without backups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "remedy/cleaner.h"
#include "remedy/quarantine.h"
#include "remedy/threats.h"

namespace kv {

// The reason of a threat left because its object is not what the scan
// checked (replaced, rewritten, or reached through a link since).
inline constexpr char kChangedSinceChecked[] = "changed since it was checked";

struct ThreatRemoval {
  const TThreatBaseItem* threat = nullptr;
  bool removed = false;
  std::string why;                 // when not removed
  std::vector<TGUID> records;      // the quarantine records that back it up now
};

// `terminate_ie`: the TerminateIE setting (every "iexplore.exe" ended first).
// One answer per threat, in their order.
std::vector<ThreatRemoval> RemoveThreats(const std::vector<const TThreatBaseItem*>& threats,
                                          TQuarantineController& quarantine, TCleaner& cleaner, bool terminate_ie,
                                          const std::function<bool()>& stop = {});

// The reason given for a threat that a stopped clean did not reach.
inline constexpr const char* kNotReachedReason = "the clean was stopped before it";

}  // namespace kv
