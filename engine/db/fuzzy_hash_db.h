// Fuzzy-hash signatures: TFuzzyHashSignature (one list) and TFuzzyHashDB
// (the table of the "fuzzy" entries with its General, Section and Icon lists).
//
// Entry "fuzzy": lines of six ':'-separated fields, each trimmed:
//   kind (0 general, 1 section, 2 icon) : block size : first part :
//   second part : threshold score : identifier text
// Lines of another shape, another kind or a first part under 4 characters
// are ignored; a line whose identifier does not convert is malformed (one is
// tolerated per entry).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/fuzzy_hash.h"

namespace kv {

class TFuzzyHashSignature {
 public:
  // The signatures in list order, with an index by block size: only a
  // signature of the query's block size can score, and among the others only
  // those whose threshold is 0 match (their comparison gives 0).
  struct Snapshot {
    std::vector<TFuzzyHash> FArrSign;
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_block;
    std::vector<uint32_t> zero_threshold;
  };

  TFuzzyHashSignature();

  // Appends a signature; the first part is stored sequence-eliminated.
  void Add(uint32_t block, const std::string& hash1, const std::string& hash2, uint8_t score,
           const TIndexMask& mask);
  // Appends from the six fields of an entry line (see the file comment).
  void Add(const std::vector<std::string>& el, const TIndexMask& aMask);

  // The first signature in list order whose comparison with `p` reaches its
  // threshold; its identifier is copied into p.mask. False for p.block 0.
  bool Find(TFuzzyHash& p) const;

  int32_t Count() const { return static_cast<int32_t>(snapshot_.load()->FArrSign.size()); }
  TFuzzyHash GetItem(int32_t index) const { return snapshot_.load()->FArrSign.at(static_cast<size_t>(index)); }
  void Clear();

  // Replaces all signatures at once (loads, level changes).
  void Assign(std::vector<TFuzzyHash> signatures);
  std::vector<TFuzzyHash> Items() const { return snapshot_.load()->FArrSign; }
  // Publishes the other list's signatures as this list's.
  void AdoptFrom(const TFuzzyHashSignature& other) { snapshot_.store(other.snapshot_.load()); }

 private:
  mutable std::mutex write_mutex_;  // Add is read-modify-write
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

class TFuzzyHashDB final : public TDataBaseObject {
 public:
  explicit TFuzzyHashDB(uint8_t detect_id_mask);

  TFuzzyHashSignature& General() { return general_; }
  TFuzzyHashSignature& Section() { return section_; }
  TFuzzyHashSignature& Icon() { return icon_; }
  const TFuzzyHashSignature& General() const { return general_; }
  const TFuzzyHashSignature& Section() const { return section_; }
  const TFuzzyHashSignature& Icon() const { return icon_; }

  // Added to every signature's threshold (bytes: wraps modulo 256).
  int32_t FuzzyLevel() const;
  void SetFuzzyLevel(int32_t value);

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  // The staged table must have been loaded at this table's level.
  void AdoptRecords(const TDataBaseObject& staged) override;

 private:
  TFuzzyHashSignature general_, section_, icon_;
  mutable std::mutex level_mutex_;
  int32_t FLevel = 0;
};

}  // namespace kv
