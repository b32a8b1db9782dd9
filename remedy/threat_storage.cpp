/*
 * Keeps the findings of a scan in arrival order and lets a repeat add to the first instead of
 * being stored twice. A map leads from each same-object key to a place in the list, and both Add
 * and the isNew tests look there through FirstAnswering. List and map change together under one
 * lock, because a place is only good for the list it was made from.
 */
#include "remedy/threat_storage.h"

namespace kv {

TThreatStorageController::TThreatStorageController(IThreatStorageView* view) : fView(view) {
  if (fView) fView->ThreatStorageRegisterController(this);
}

void TThreatStorageController::Add(std::unique_ptr<TThreatBaseItem> threat) {
  if (!threat) return;
  // Held from the lookup to the store, so two threads bringing the same object cannot both find it
  // new. FirstAnswering takes it again, hence the recursive lock.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (TThreatBaseItem* first = FirstAnswering(threat->SameObjectKey())) {
    threat->MergeInto(*first);  // what a repeat adds to the first (ActiveX and BHO keys)
    return;
  }
  // Taken before the move below, which leaves threat null.
  std::vector<std::string> keys = threat->KeysAnswered();
  fList.push_back(std::move(threat));
  // With an ActiveX finding at place 0, a BHO of the same class and file goes to place 1: its BHO
  // key maps to 1, while the ActiveX key stays with 0.
  for (std::string& key : keys) answered_.emplace(std::move(key), fList.size() - 1);  // the first keeps a key
  if (OnStored) OnStored(*fList.back());
}

void TThreatStorageController::Clear() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  fList.clear();
  answered_.clear();
}

size_t TThreatStorageController::GetCount() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fList.size();
}

TThreatBaseItem* TThreatStorageController::FirstAnswering(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = answered_.find(key);
  // The pointer survives growth of the list, where only the owning pointers move, but not Clear.
  return it == answered_.end() ? nullptr : fList[it->second].get();
}

bool TThreatStorageController::isNewFile(const std::string& file_name) const {
  return !FirstAnswering(MakeSameObjectKey(same_object::kFile, {file_name}));
}

bool TThreatStorageController::isNewFolder(const std::string& path) const {
  return !FirstAnswering(MakeSameObjectKey(same_object::kFolder, {path}));
}

bool TThreatStorageController::isNewLSP(const std::string& file_name) const {
  return !FirstAnswering(MakeSameObjectKey(same_object::kLSP, {file_name}));
}

bool TThreatStorageController::isNewMemory(uint32_t pid) const {
  // PID 1234 gives "process|4:1234".
  return !FirstAnswering(MakeSameObjectKey(same_object::kProcess, {std::to_string(pid)}));
}

bool TThreatStorageController::isNewRegKey(const std::string& key) const {
  return !FirstAnswering(MakeSameObjectKey(same_object::kRegKey, {key}));
}

bool TThreatStorageController::isNewRegName(const std::string& key, const std::string& name) const {
  return !FirstAnswering(MakeSameObjectKey(same_object::kRegName, {key, name}));
}

// The ActiveX and BHO tests by their own class's rules, whatever class
// below it the finding has.
bool TThreatStorageController::isNewActiveX(const TThreatActiveXItem& x, bool merge) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  TThreatBaseItem* first = FirstAnswering(x.TThreatActiveXItem::SameObjectKey());
  if (first && merge) x.TThreatActiveXItem::MergeInto(*first);
  return !first;
}

bool TThreatStorageController::isNewBHO(const TThreatBHOItem& b, bool merge) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  TThreatBaseItem* first = FirstAnswering(b.TThreatBHOItem::SameObjectKey());
  if (first && merge) b.TThreatBHOItem::MergeInto(*first);
  return !first;
}

}  // namespace kv
