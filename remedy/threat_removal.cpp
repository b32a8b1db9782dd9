#include "remedy/threat_removal.h"

#include <set>
#include <stdexcept>

namespace kv {

namespace {

// Whether the object a record backs up is still as it was backed up.
bool UnchangedInPlace(TQuarantineModel& model, platform::InspectedSystem& system, const TQuarantineItem& record) {
  try {
    if (const auto* value = dynamic_cast<const TQuarantineRegNameItem*>(&record)) {
      const std::string key = !value->Value.empty() && value->Value[0] == '\\' ? value->Value.substr(1) : value->Value;
      const auto k = system.registry().OpenKey(value->RootKey, key, ViewOfAccess(value->Access));
      const auto now = k ? k->Value(value->RegName) : std::nullopt;
      if (!now) return false;
      std::vector<uint8_t> kept;
      ExtractContent(model.Folder() / record.FileNameContent(), "rval",
                     [&](const uint8_t* p, size_t n) { kept.insert(kept.end(), p, p + n); });
      std::vector<uint8_t> current;
      for (uint32_t x : {static_cast<uint32_t>(now->type), static_cast<uint32_t>(now->data.size())})
        for (int i = 0; i < 4; ++i) current.push_back(static_cast<uint8_t>(x >> (8 * i)));
      current.insert(current.end(), now->data.begin(), now->data.end());
      return kept == current;
    }
    if (dynamic_cast<const TQuarantineRegKeyItem*>(&record)) return false;
    const auto host = system.files().HostPath(record.Value);
    if (!host) return false;
    Md5Hasher md5;
    uint64_t size = 0;
    const ContentDigest kept = ExtractContent(model.Folder() / record.FileNameContent(), ContentEntryName(record),
                                              [](const uint8_t*, size_t) {});
    FILE* f = std::fopen(host->c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> block(1 << 20);
    for (size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) {
      md5.Update(block.data(), n);
      size += n;
    }
    const bool bad = std::ferror(f);
    std::fclose(f);
    return !bad && kept == ContentDigest{size, md5.Final()};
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
      } else {
        // Without its backup the threat is left as it is.
        r.why = e.what();
        log.EndLogItem(false);
        log.LogMessage(threat->DisplayValue() + ": not removed, " + r.why);
      }
      out.push_back(std::move(r));
      continue;
    }
    r.removed = threat->Remove(cleaner);
    if (r.removed)
      for (const TQuarantineItem* record : records) removed_objects.insert(ObjectOf(*record));
    for (TQuarantineItem* record : records) {
      if (!r.removed && UnchangedInPlace(quarantine.Model(), cleaner.System(), *record)) {
        quarantine.Delete(record);
        continue;
      }
      r.records.push_back(record->ID);
    }
    if (!r.removed) r.why = "a removal step failed";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kv
