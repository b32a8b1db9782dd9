// TSeSiItem: section-layout signatures. A PE file matches a record when it has
// exactly `count` sections and each section's name and stored raw size fit the
// record's expectation.
//
// Entry "sesi", one signature per line, ':'-separated non-empty fields:
//   count : name!size|name!size|... : signature number
// A size of -1 (or not a number) means any size; a name containing "*" matches
// names that begin with the text before its last character. Lines of 8
// characters or fewer give an empty record.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"

namespace kv {

class TPEScanner;

struct TSection {
  std::string name;
  int32_t size = 0;
};

struct TSeSiItemRec {
  TIndexMask mask;  // detectID_b 7, reserved_w0 the signature number
  std::array<TSection, 21> arr;
  uint8_t count = 0;
};

class TSeSiItem final : public TDataBaseObject {
 public:
  explicit TSeSiItem(uint8_t detect_id_mask);

  // The first record in table order that the scanner's sections fit.
  std::optional<TSeSiItemRec> Search(const TPEScanner& p) const;
  void Assign(std::vector<TSeSiItemRec> records);

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  void AdoptRecords(const TDataBaseObject& staged) override {
    records_.store(static_cast<const TSeSiItem&>(staged).records_.load());
  }
  int32_t GetCount() const override;

 private:
  std::atomic<std::shared_ptr<const std::vector<TSeSiItemRec>>> records_;
};

}  // namespace kv
