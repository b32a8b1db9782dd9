// Two tables that no database entry feeds yet; their loaders read the entry
// formats the table family defines, so a future entry only has to be routed.
//
// TClsidItem: CLSIDs of threats. Each line of exactly 53 characters is one
// item: the CLSID without braces (36 characters), a separator, and a
// detection identifier of 16 hexadecimal digits. Other lines are ignored.
// Lookups ignore case; a CLSID listed twice keeps its first identifier.
//
// TKeyListItem: a sequence of 20-byte keys.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"

namespace kv {

class TClsidItem final : public TDataBaseObject {
 public:
  explicit TClsidItem(uint8_t detect_id_mask);

  // The identifier (detectID_b 18) of a CLSID written in braces, any case.
  std::optional<TIndexMask> Find(const std::string& clsid) const;

  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Items = std::map<std::string, TIndexMask, CaseInsensitiveLess>;

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  int32_t GetCount() const override;

 private:
  std::atomic<std::shared_ptr<const Items>> items_;
};

class TKeyListItem final : public TDataBaseObject {
 public:
  using Key = std::array<uint8_t, 20>;
  static constexpr size_t kRecordSize = sizeof(Key);

  explicit TKeyListItem(uint8_t detect_id_mask);

  // A copy of the keys in entry order.
  std::vector<Key> Items() const { return *items_.load(); }

 protected:
  // Raises EDBError "BaseRecordSize incorrect" when the entry's length is not
  // a multiple of 20.
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  int32_t GetCount() const override;

 private:
  std::atomic<std::shared_ptr<const std::vector<Key>>> items_;
};

}  // namespace kv
