// TPlaceItem: place rules ("pl" entries), each naming a file, a folder, a
// registry key or a registry value that belongs to a threat. File and folder
// rules may use folder variables ("%appdata%", "%programfiles%"), expanded
// when the entry loads with the folder values of the inspected system
// (PlaceFolders): single folders, and per-user lists that give a rule one
// expansion per user profile. The engine does not match the rules; the
// place scanner walks them through the place exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/core.h"
#include "engine/db/db_object.h"
#include "lib/index_mask.h"
#include "lib/place_folders.h"

namespace kv {

enum TPlaceItemKind : int32_t { pikRegistry = 0, pikFile = 1, pikFolder = 2 };
enum TPlaceRegItemKind : int32_t { prikUndefined = 0, prikKey = 1, prikValue = 2 };

// Registry roots as the place records carry them.
inline constexpr uint32_t kHKeyClassesRoot = 0x80000000;
inline constexpr uint32_t kHKeyCurrentUser = 0x80000001;
inline constexpr uint32_t kHKeyLocalMachine = 0x80000002;
inline constexpr uint32_t kHKeyUsers = 0x80000003;

// One rule as the table holds it.
struct TPlaceItemRec {
  TIndexMask mask;
  TPlaceItemKind kind = pikRegistry;
  std::string item;
  std::string item86;
  std::vector<std::string> ItemList;
  uint32_t key = 0;
  TPlaceRegItemKind regItemKind = prikUndefined;
  std::string reg_value;
};

class TPlaceItem final : public TDataBaseObject {
 public:
  explicit TPlaceItem(uint8_t detect_id_mask);
  ~TPlaceItem() override;

  // The folder values the next load expands with (none until set).
  // Records already loaded keep their expansions.
  void SetFolders(std::shared_ptr<const PlaceFolders> folders);
  std::shared_ptr<const PlaceFolders> Folders() const;

  // Record `idx`, or nullptr outside the table.
  const TPlaceItemRec* GetItem(int32_t idx) const;
  // The same record in the C interface's form; valid until the next load.
  const ::TPlaceItemRec* GetItemC(int32_t idx) const;

  // Parses one rule line into `rec` with `folders` (raises for a malformed
  // line: a bad identifier, a missing place, an empty registry key).
  static void ParseRule(const std::string& line, const PlaceFolders& folders, TPlaceItemRec& rec);

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  int32_t GetCount() const override;
  void AdoptRecords(const TDataBaseObject& staged) override;

 private:
  struct Snapshot;
  void Publish(std::vector<TPlaceItemRec> records);

  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::shared_ptr<const PlaceFolders>> folders_;
};

}  // namespace kv
