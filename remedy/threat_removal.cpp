#include "remedy/threat_removal.h"

#include <set>
#include <stdexcept>

namespace kv {

namespace {

// Whether the object a record backs up is still as it was backed up.
bool UnchangedInPlace(TQuarantineModel& model, platform::InspectedSystem& system, const TQuarantineItem& record) {
  try {
    if (const auto* value = dynamic_cast<const TQuarantineRegNameItem*>(&record)) {
      const auto k = system.registry().OpenKey(value->RootKey, platform::RegistryKeyPath(value->Value),
                                               ViewOfAccess(value->Access));
      const auto now = k ? k->Value(value->RegName) : std::nullopt;
      if (!now) return false;
      std::vector<uint8_t> kept;
      ExtractContent(model.Folder() / record.FileNameContent(), "rval",
                     [&](const uint8_t* p, size_t n) { kept.insert(kept.end(), p, p + n); });
      return kept == RegValueContent(*now);
    }
    if (dynamic_cast<const TQuarantineRegKeyItem*>(&record)) return false;
    const auto host = system.files().HostPath(record.Value);
    if (!host) return false;
    const auto now = DigestOfFile(*host);
    return now && *now == ExtractContent(model.Folder() / record.FileNameContent(), ContentEntryName(record),
                                         [](const uint8_t*, size_t) {});
  } catch (const std::exception&) {
    return false;  // not known to be unchanged: the record stays
  }
}

// What a record backs up, as one text: kind, root, view, path and name.
std::string ObjectOf(const TQuarantineItem& record) {
  std::string text = std::to_string(static_cast<int>(record.Category)) + "|" + record.Value;
  if (const auto* key = dynamic_cast<const TQuarantineRegKeyItem*>(&record))
    text += "|" + std::to_string(static_cast<uint32_t>(key->RootKey)) + "|" + std::to_string(key->Access);
  if (const auto* value = dynamic_cast<const TQuarantineRegNameItem*>(&record)) text += "|" + value->RegName;
  return text;
}

// Whether every object of a threat was backed up and removed by an earlier
// threat of this clean (a class found as a browser helper and as a COM
// server, a DLL found as a Winsock provider and as a file).
bool RemovedEarlier(const TThreatBaseItem& threat, const std::set<std::string>& removed) {
  QuarantineItemList records;
  threat.GetQuarantineItemList(records, nullptr);
  if (records.empty()) return false;
  for (const auto& record : records)
    if (!removed.count(ObjectOf(*record))) return false;
  return true;
}

}  // namespace

std::vector<TThreatRemoval> RemoveThreats(const std::vector<const TThreatBaseItem*>& threats,
                                          TQuarantineController& quarantine, TCleaner& cleaner, bool terminate_ie) {
  if (terminate_ie) cleaner.KillProcessByName("iexplore.exe");
  std::vector<TThreatRemoval> out;
  std::set<std::string> removed_objects;
  for (const TThreatBaseItem* threat : threats) {
    TThreatRemoval r;
    r.threat = threat;
    std::vector<TQuarantineItem*> records;
    try {
      records = quarantine.Add(*threat);
    } catch (const std::exception& e) {
      ILogger& log = TCleaner::Logger();
      log.BeginLogItem(threat->DisplayValue());
      if (RemovedEarlier(*threat, removed_objects)) {
        // Nothing of it is left to back up or remove.
        r.removed = true;
        log.EndLogItem(true);
        log.LogMessage(threat->DisplayValue() + ": removed already");
      } else if (dynamic_cast<const EChangedSinceChecked*>(&e)) {
        // Not what the scan found: left, and the finding remains.
        r.why = kChangedSinceChecked;
        log.EndLogItem(false);
        log.LogMessage(threat->DisplayValue() + ": not removed, " + e.what());
      } else {
        // Without its backup the threat is left as it is.
        r.why = e.what();
        log.EndLogItem(false);
        log.LogMessage(threat->DisplayValue() + ": not removed, " + r.why);
      }
      out.push_back(std::move(r));
      continue;
    }
    const size_t changes_before = cleaner.Changes();
    r.removed = threat->Remove(cleaner);
    const bool changed = cleaner.Changes() != changes_before;
    if (r.removed)
      for (const TQuarantineItem* record : records) removed_objects.insert(ObjectOf(*record));
    for (TQuarantineItem* record : records) {
      if (!r.removed && UnchangedInPlace(quarantine.Model(), cleaner.System(), *record)) {
        quarantine.Delete(record);
        continue;
      }
      r.records.push_back(record->ID);
    }
    if (!r.removed) r.why = changed ? kChangedSinceChecked : "a removal step failed";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kv
