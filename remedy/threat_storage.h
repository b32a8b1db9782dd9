// TThreatStorageController: the findings of the current scan, in the order
// they arrived, without duplicates. A finding repeats a stored one when the
// stored one answers to its same-object key (TThreatBaseItem::SameObjectKey);
// a repeated ActiveX or BHO finding (same class identifier and file) is not
// stored again, its keys join the first finding's instead.
//
// Add, Clear and GetCount lock the list, so scanners' threads may call
// them; GetList does not: its readers (results, scan log, removal) run on
// the main thread while no scan adds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "remedy/threats.h"

namespace kv {

class TThreatStorageController;

class IThreatStorageView {
 public:
  virtual ~IThreatStorageView() = default;
  virtual void ThreatStorageRegisterController(TThreatStorageController* controller) = 0;
  virtual void ThreatStorageLog(double date_time, const std::string& message) = 0;
};

class TThreatStorageController {
 public:
  using List = std::vector<std::unique_ptr<TThreatBaseItem>>;

  // Registers with the view (which may be null).
  explicit TThreatStorageController(IThreatStorageView* view);

  // Stores the threat, or drops it when it repeats one stored already.
  void Add(std::unique_ptr<TThreatBaseItem> threat);
  void Clear();
  size_t GetCount() const;
  const List& GetList() const { return fList; }
  // Heard (under the list's lock) after a threat is stored: what happens
  // between a finding and its clean can be staged there.
  std::function<void(const TThreatBaseItem& threat)> OnStored;

  // The duplicate tests, each by the same-object key of its kind. Each
  // looks at stored items of exactly its class (descendants do not count),
  // except isNewActiveX, which looks at ActiveX items and BHO items alike.
  // Paths and keys compare without regard to case.
  bool isNewFile(const std::string& file_name) const;
  bool isNewFolder(const std::string& path) const;
  bool isNewLSP(const std::string& file_name) const;
  bool isNewMemory(uint32_t pid) const;
  bool isNewRegKey(const std::string& key) const;
  bool isNewRegName(const std::string& key, const std::string& name) const;
  // With `merge`, a match takes the new finding's first key (and, for a
  // BHO, its first BHO key) when it has no key of that native path yet.
  bool isNewActiveX(const TThreatActiveXItem& x, bool merge);
  bool isNewBHO(const TThreatBHOItem& b, bool merge);

 private:
  // The first stored finding that answers to `key`, or null.
  TThreatBaseItem* FirstAnswering(const std::string& key) const;

  IThreatStorageView* fView;
  List fList;
  // Each key a stored finding answers to, with the first such finding's
  // place in fList.
  std::unordered_map<std::string, size_t> answered_;
  mutable std::recursive_mutex lock_;
};

}  // namespace kv
