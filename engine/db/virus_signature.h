// TVirusSignature: byte patterns with single-byte wildcards, each tied to a
// place in a PE image: the code at the entry point, one numbered section, the
// last section or every section.
//
// Entry "mask", one signature per line, ':'-separated trimmed fields (empty
// fields dropped):
//   identifier : kind : position : pattern
// position is EP+n, Sn+m (section n from 0, offset m), SL+n (last section) or
// "*" (every section at offset 0); the pattern is hexadecimal byte pairs with
// "??" for any byte. Any malformed line fails the whole entry.
//
// The scan's answer is the first matching record in table order. Each loaded
// table carries an index on the bytes at a fixed position of every pattern
// (its first pair of fixed bytes), so that a scan looks up the few bytes at
// those positions and compares only the records whose fixed bytes are there.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"

namespace kv {

class TPEScanner;

enum TSearchSectionType : uint8_t { sstEP = 0, sstS = 1, sstSL = 2, sstALL = 3 };

struct TInterval {
  uint8_t low = 0, high = 0;
};
using TSetByte = std::bitset<256>;

struct TVirusRec {
  TIndexMask VNameMask;  // detectID_b 12
  uint8_t Kind = 0;      // stored, not used in matching
  std::vector<uint8_t> Body;  // 0xFF at a wildcard
  std::vector<uint8_t> mask;  // 0 = must match, 0xFF = any byte
  std::vector<TInterval> intervals;  // not filled by the entry format
  std::vector<TSetByte> sets;        // not filled by the entry format
  std::string Sign;  // the pattern text, upper case
  int32_t Shift = 0;
  std::string card;  // the position text as loaded
  uint8_t Section = 0;  // sstS: section number; sstALL: 255
  TSearchSectionType SearchSectionType = sstEP;
};
using pVirusRec = const TVirusRec*;

// Only this many bytes of the entry-point buffer and of a section's start are
// ever compared (pattern length plus shift).
inline constexpr int kPatternWindow = 2048;

// Parses one line of the "mask" entry; raises EConvertError/EDBError for a
// malformed line.
TVirusRec ParseVirusRec(const std::string& line);

class TVirusSignature final : public TDataBaseObject {
 public:
  explicit TVirusSignature(uint8_t detect_id_mask);
  ~TVirusSignature() override;

  // A copy of record `idx` (the table may be reloaded meanwhile); throws
  // std::out_of_range outside the table.
  TVirusRec GetItem(int32_t idx) const;

  bool IsEqualEP(int32_t AIdxSign, const TPEScanner& p) const;
  bool IsEqualSection(int32_t AIdxSign, const TPEScanner& p, int IdxSec) const;

  // Index of the first record in table order that matches the image, or -1.
  // `matched`, when given, receives that record's identifier from the same
  // table contents (a reload in between cannot mix two tables).
  int32_t ScanPatterns(const TPEScanner& p, TIndexMask* matched = nullptr) const;
  // The same answer by walking every record; kept for tests and benchmarks.
  int32_t ScanPatternsLinear(const TPEScanner& p) const;

  void Assign(std::vector<TVirusRec> records);
  // Whether some record that can match looks into section data (else only
  // the entry-point buffer is ever compared).
  bool HasSectionPatterns() const;

  struct Snapshot;

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  void AdoptRecords(const TDataBaseObject& staged) override {
    snapshot_.store(static_cast<const TVirusSignature&>(staged).snapshot_.load());
  }
  int32_t GetCount() const override;

 private:
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

// The checker's walk: the first matching record's index, or -1.
int32_t ScanPatterns(const TVirusSignature& table, const TPEScanner& p, TIndexMask* matched = nullptr);

}  // namespace kv
