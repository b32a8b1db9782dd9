#include "remedy/threat_storage.h"

#include <typeinfo>

#include "lib/str_utils.h"

namespace kv {
namespace {

bool SameText(const std::string& a, const std::string& b) {
  return SameTextAscii(a, b) || (a.size() == b.size() && LowerText(a) == LowerText(b));
}

template <typename T>
const T* Exactly(const std::unique_ptr<TThreatBaseItem>& item) {
  const TThreatBaseItem& object = *item;  // typeid of a plain reference: no call in its operand
  return typeid(object) == typeid(T) ? static_cast<const T*>(item.get()) : nullptr;
}

}  // namespace

TThreatStorageController::TThreatStorageController(IThreatStorageView* view) : fView(view) {
  if (fView) fView->ThreatStorageRegisterController(this);
}

void TThreatStorageController::Add(std::unique_ptr<TThreatBaseItem> threat) {
  if (!threat) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  bool is_new;
  TThreatBaseItem* t = threat.get();
  if (auto* lsp = dynamic_cast<TThreatLSPItem*>(t)) {
    is_new = isNewLSP(lsp->FileName);
  } else if (auto* mem = dynamic_cast<TThreatMemoryItem*>(t)) {
    is_new = isNewMemory(mem->PID);
  } else if (auto* bho = dynamic_cast<TThreatBHOItem*>(t)) {
    is_new = isNewBHO(*bho, true);
  } else if (auto* ax = dynamic_cast<TThreatActiveXItem*>(t)) {
    is_new = isNewActiveX(*ax, true);
  } else if (auto* svc = dynamic_cast<TThreatServiceItem*>(t)) {
    is_new = isNewRegKey(svc->RegKey());
  } else if (auto* folder = dynamic_cast<TThreatFolderItem*>(t)) {
    is_new = isNewFolder(folder->Path);
  } else if (auto* file = dynamic_cast<TThreatFileItem*>(t)) {
    is_new = isNewFile(file->FileName);
  } else if (auto* name = dynamic_cast<TThreatRegNameItem*>(t)) {
    is_new = isNewRegName(name->RegKey, name->RegName);
  } else if (auto* key = dynamic_cast<TThreatRegKeyItem*>(t)) {
    is_new = isNewRegKey(key->RegKey);
  } else {
    is_new = true;
  }
  if (!is_new) return;
  fList.push_back(std::move(threat));
  if (OnStored) OnStored(*fList.back());
}

void TThreatStorageController::Clear() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  fList.clear();
}

size_t TThreatStorageController::GetCount() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fList.size();
}

bool TThreatStorageController::isNewFile(const std::string& file_name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* f = Exactly<TThreatFileItem>(item); f && SameText(f->FileName, file_name)) return false;
  return true;
}

bool TThreatStorageController::isNewFolder(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* f = Exactly<TThreatFolderItem>(item); f && SameText(f->Path, path)) return false;
  return true;
}

bool TThreatStorageController::isNewLSP(const std::string& file_name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* f = Exactly<TThreatLSPItem>(item); f && SameText(f->FileName, file_name)) return false;
  return true;
}

bool TThreatStorageController::isNewMemory(uint32_t pid) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* m = Exactly<TThreatMemoryItem>(item); m && m->PID == pid) return false;
  return true;
}

bool TThreatStorageController::isNewRegKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* k = Exactly<TThreatRegKeyItem>(item); k && SameText(k->RegKey, key)) return false;
  return true;
}

bool TThreatStorageController::isNewRegName(const std::string& key, const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& item : fList)
    if (auto* n = Exactly<TThreatRegNameItem>(item); n && SameText(n->RegKey, key) && SameText(n->RegName, name))
      return false;
  return true;
}

bool TThreatStorageController::isNewActiveX(const TThreatActiveXItem& x, bool merge) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto& item : fList) {
    auto* stored = dynamic_cast<TThreatActiveXItem*>(item.get());
    if (!stored || stored->GUID != x.GUID || !SameText(stored->FileName, x.FileName)) continue;
    if (merge) {
      const auto& key = *x.RegKeyItemList.front();
      if (stored->IsNewRegItem(key.RegKeyWithoutRedirect))
        stored->AddRegKey(key.Access, key.RootKey, key.RegKey, stored->VirusName, stored->LevelDanger);
    }
    return false;
  }
  return true;
}

bool TThreatStorageController::isNewBHO(const TThreatBHOItem& b, bool merge) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto& item : fList) {
    const TThreatBaseItem& object = *item;
    if (typeid(object) != typeid(TThreatBHOItem)) continue;
    auto* stored = static_cast<TThreatBHOItem*>(item.get());
    if (stored->GUID != b.GUID || !SameText(stored->FileName, b.FileName)) continue;
    if (merge) {
      const auto& bho_key = *b.BHOKeyItemList.front();
      if (stored->IsNewBHOItem(bho_key.RegKeyWithoutRedirect))
        stored->AddBHOKey(bho_key.Access, bho_key.RootKey, bho_key.RegKey, stored->VirusName, stored->LevelDanger);
      const auto& key = *b.RegKeyItemList.front();
      if (stored->IsNewRegItem(key.RegKeyWithoutRedirect))
        stored->AddRegKey(key.Access, key.RootKey, key.RegKey, stored->VirusName, stored->LevelDanger);
    }
    return false;
  }
  return true;
}

}  // namespace kv
