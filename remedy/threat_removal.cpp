#include "remedy/threat_removal.h"

#include <map>
#include <set>
#include <stdexcept>

namespace kv {

namespace {

// Whether the object a record backs up is still as it was backed up.
bool UnchangedInPlace(TQuarantineModel& model, platform::InspectedSystem& system, const TQuarantineItem& record) {
  try {
    if (record.Category == TThreatCategory::tcRegName) {
      const auto& value = static_cast<const TQuarantineRegNameItem&>(record);
      const auto k = system.registry().OpenKey(value.RootKey, platform::RegistryKeyPath(value.Value),
                                               ViewOfAccess(value.Access));
      const auto now = k ? k->Value(value.RegName) : std::nullopt;
      if (!now) return false;
      std::vector<uint8_t> kept;
      ExtractContent(model.Folder() / record.FileNameContent(), "rval",
                     [&](const uint8_t* p, size_t n) { kept.insert(kept.end(), p, p + n); });
      return kept == RegValueContent(*now);
    }
    if (record.Category == TThreatCategory::tcRegKey) return false;  // a key tree is not compared
    const auto host = system.files().HostPath(record.Value);
    if (!host) return false;
    const auto now = DigestOfFile(*host);
    return now && *now == ExtractContent(model.Folder() / record.FileNameContent(), ContentEntryName(record),
                                         [](const uint8_t*, size_t) {});
  } catch (const std::exception&) {
    return false;  // not known to be unchanged: the record stays
  }
}

// Whether every object of a threat was backed up and removed by an earlier
// threat of this clean (a class found as a browser helper and as a COM
// server, a DLL found as a Winsock provider and as a file).
bool RemovedEarlier(const TThreatBaseItem& threat, const std::set<std::string>& removed) {
  QuarantineItemList records;
  threat.GetQuarantineItemList(records, nullptr);
  if (records.empty()) return false;
  for (const auto& record : records)
    if (!removed.count(record->SameObjectKey())) return false;
  return true;
}

using FileCounts = std::map<std::string, uint64_t>;

// The files whose counts differ between two looks at the batch.
std::set<std::string> ChangedBetween(const FileCounts& before, const FileCounts& after) {
  std::set<std::string> out;
  for (const auto& [file, count] : after)
    if (auto it = before.find(file); it == before.end() || it->second != count) out.insert(file);
  return out;
}

// The clean's registry changes in one batch of the system's registry, and
// the removal log while some of them are not written: it stands in for the
// removal logger from the first registry change on, and says what it heard
// once the batch is written, each item that changed a file that could not
// be written ending as failed.
class CleanBatch final : public ILogger {
 public:
  explicit CleanBatch(TCleaner& cleaner)
      : cleaner_(cleaner), registry_(cleaner.System().registry()), logger_(*cleaner.SetLogger(this)) {
    registry_.BeginBatch();
  }
  ~CleanBatch() override {
    try {
      Finish(nullptr);  // an exception left the clean: what it did is still written and said
    } catch (const std::exception&) {
    }
  }
  CleanBatch(const CleanBatch&) = delete;
  CleanBatch& operator=(const CleanBatch&) = delete;

  // Before each threat: the files the previous one changed are known now.
  void NextThreat() {
    FileCounts now = registry_.BatchChanges();
    if (!touched_.empty()) touched_.back() = ChangedBetween(threat_start_, now);
    touched_.emplace_back();
    threat_start_ = std::move(now);
  }

  // Writes the batch; each threat of `out` (in the order NextThreat saw
  // them) whose changes were not written is not removed after all.
  void Finish(std::vector<ThreatRemoval>* out) {
    if (finished_) return;
    finished_ = true;
    if (!touched_.empty()) touched_.back() = ChangedBetween(threat_start_, registry_.BatchChanges());
    const std::map<std::string, std::string> failed = registry_.CommitBatch();
    cleaner_.SetLogger(&logger_);
    if (out) Settle(*out, failed);
    for (const auto& e : held_) {
      const auto went = went_with_lost_.find(e.threat);
      switch (e.kind) {
        case Event::kBegin: logger_.BeginLogItem(e.text); break;
        case Event::kMessage:
          if (went == went_with_lost_.end()) logger_.LogMessage(e.text);  // not "removed already"
          break;
        case Event::kEnd: {
          std::vector<std::string> lost;
          for (const auto& file : e.files)
            if (auto it = failed.find(file); it != failed.end()) lost.push_back("not written: " + it->second);
          if (went != went_with_lost_.end()) lost.push_back(went->second);
          logger_.EndLogItem(e.success && lost.empty());
          for (const auto& why : lost) logger_.LogMessage(why);
          break;
        }
      }
    }
    held_.clear();
  }

  void BeginLogItem(const std::string& item) override {
    FileCounts now = registry_.BatchChanges();
    const bool direct = Direct(now);
    open_.push_back(std::move(now));
    if (direct) logger_.BeginLogItem(item);
    else held_.push_back({Event::kBegin, item, {}, false, Threat()});
  }
  void EndLogItem(bool success) override {
    const FileCounts now = registry_.BatchChanges();
    std::set<std::string> files;
    if (!open_.empty()) {
      files = ChangedBetween(open_.back(), now);
      open_.pop_back();
    }
    if (Direct(now)) logger_.EndLogItem(success);
    else held_.push_back({Event::kEnd, "", std::move(files), success, Threat()});
  }
  void LogMessage(const std::string& message) override {
    if (Direct(registry_.BatchChanges())) logger_.LogMessage(message);
    else held_.push_back({Event::kMessage, message, {}, false, Threat()});
  }

 private:
  struct Event {
    enum Kind { kBegin, kEnd, kMessage } kind;
    std::string text;             // the item or the message
    std::set<std::string> files;  // of an item's end: the files it changed
    bool success;
    size_t threat;  // the threat it was said for
  };

  size_t Threat() const { return touched_.size() - 1; }  // before the first: none (the largest number)

  // Whether what is said now may go out at once: nothing is held back and
  // nothing is waiting to be written.
  bool Direct(const FileCounts& now) const { return held_.empty() && now.empty(); }

  // Threats whose changes went to a file that was not written are not
  // removed; nor is one removed already by such a threat.
  void Settle(std::vector<ThreatRemoval>& out, const std::map<std::string, std::string>& failed) {
    if (failed.empty()) return;
    std::set<std::string> lost_objects;
    for (size_t i = 0; i < out.size() && i < touched_.size(); ++i) {
      ThreatRemoval& r = out[i];
      std::string why;
      for (const auto& file : touched_[i])
        if (auto it = failed.find(file); it != failed.end()) why = "the registry was not written: " + it->second;
      QuarantineItemList objects;
      r.threat->GetQuarantineItemList(objects, nullptr);
      if (why.empty() && r.removed && touched_[i].empty() && r.records.empty()) {
        // Counted as removed by an earlier threat of this clean.
        for (const auto& o : objects)
          if (lost_objects.count(o->SameObjectKey())) why = "it went with an earlier threat whose removal was not written";
        if (!why.empty()) went_with_lost_[i] = why;
      }
      if (why.empty()) continue;
      for (const auto& o : objects) lost_objects.insert(o->SameObjectKey());
      if (!r.removed) continue;
      r.removed = false;
      r.why = why;
    }
  }

  TCleaner& cleaner_;
  platform::Registry& registry_;
  ILogger& logger_;  // the cleaner's own, which the batch stands in for
  std::vector<Event> held_;
  std::vector<FileCounts> open_;                // at each open item's start
  FileCounts threat_start_;
  std::vector<std::set<std::string>> touched_;  // per threat: the files it changed
  std::map<size_t, std::string> went_with_lost_;  // threats removed already by one whose removal was not written
  bool finished_ = false;
};

}  // namespace

std::vector<ThreatRemoval> RemoveThreats(const std::vector<const TThreatBaseItem*>& threats,
                                          TQuarantineController& quarantine, TCleaner& cleaner, bool terminate_ie,
                                          const std::function<bool()>& stop) {
  if (terminate_ie) cleaner.KillProcessByName("iexplore.exe");
  std::vector<ThreatRemoval> out;
  std::set<std::string> removed_objects;
  CleanBatch batch(cleaner);
  for (const TThreatBaseItem* threat : threats) {
    if (stop && stop()) break;
    batch.NextThreat();
    ThreatRemoval r;
    r.threat = threat;
    std::vector<TQuarantineItem*> records;
    try {
      records = quarantine.Add(*threat);
    } catch (const std::exception& e) {
      ILogger& log = cleaner.Logger();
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
      for (const TQuarantineItem* record : records) removed_objects.insert(record->SameObjectKey());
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
  batch.Finish(&out);
  for (size_t i = out.size(); i < threats.size(); ++i) out.push_back({threats[i], false, kNotReachedReason, {}});
  return out;
}

}  // namespace kv
