// TDataBaseObject: the base of every signature table.
//
// Concurrency: a table publishes its records as an immutable snapshot that a
// load swaps in atomically. Lookups take the current snapshot without waiting
// and never see a half-loaded table; a reload never waits for lookups either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class TStream;

class TDataBaseObject {
 public:
  explicit TDataBaseObject(uint8_t detect_id_mask) : FDetectID_MASK(detect_id_mask) {}
  virtual ~TDataBaseObject() = default;
  TDataBaseObject(const TDataBaseObject&) = delete;
  TDataBaseObject& operator=(const TDataBaseObject&) = delete;

  // Replaces the table's records with those parsed from one entry. `Size`
  // becomes the entry's length. When parsing raises, the table is left empty
  // and the exception propagates (the archive then fails as a whole).
  void Load(TStream& stream);
  // Drops all records.
  void Clear() { ClearItems(); }
  // Takes over the records of `staged`, a table of the same class that a
  // load filled beside this one, in one step per table; `staged` keeps a
  // shared reference. A reload that fails half-way thus never leaves a table
  // half replaced.
  void Adopt(const TDataBaseObject& staged) {
    AdoptRecords(staged);
    FCount.store(staged.FCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    FSize.store(staged.FSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  int32_t Count() const { return GetCount(); }
  uint8_t DetectID_MASK() const { return FDetectID_MASK.load(std::memory_order_relaxed); }
  void SetDetectID_MASK(uint8_t value) { FDetectID_MASK.store(value, std::memory_order_relaxed); }
  // No entry format carries a version date, so it stays 0.
  double Version() const { return FVersion; }
  int32_t Size() const { return FSize.load(std::memory_order_relaxed); }

 protected:
  // Parses an entry and publishes the result; the base does nothing, which is
  // what tables without a parser of their own do with their entry.
  virtual void LoadFromStream(TStream& stream);
  virtual void ClearItems() { FCount.store(0, std::memory_order_relaxed); }
  // Publishes the staged table's records as this table's; the base keeps
  // none of its own.
  virtual void AdoptRecords(const TDataBaseObject&) {}
  virtual int32_t GetCount() const { return FCount.load(std::memory_order_relaxed); }

  std::atomic<uint8_t> FDetectID_MASK;
  std::atomic<int32_t> FCount{0};
  std::atomic<int32_t> FSize{0};
  double FVersion = 0.0;
};

}  // namespace kv
