/*
 * Parses signature lines into records and finds the first record, in table order, whose bytes
 * occur at its place in a PE image. Loading builds an immutable Snapshot holding the records and
 * an index keyed on a few fixed bytes of each pattern, and one atomic store publishes it. A scan
 * takes one snapshot, gathers candidate records by looking up the image's bytes in the index, then
 * confirms each candidate with the full masked comparison. The index can only narrow the search:
 * Linear walks the same records with the same test and gives the same answer.
 */
#include "engine/db/virus_signature.h"

#include <algorithm>
#include <stdexcept>

#include "engine/db/text_entry.h"
#include "lib/errors.h"
#include "lib/pe_scanner.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

// substr throws when the position is past the end; an empty view instead lets a short field such
// as "EP" reach DecimalField, which reports it as a malformed number.
std::string_view From(std::string_view s, size_t pos) { return pos < s.size() ? s.substr(pos) : std::string_view(); }

// The record's fixed bytes against `data` from `Shift` on; the caller has
// checked that the pattern lies inside `data`.
bool CompareAt(const TVirusRec& r, const uint8_t* data) {
  // Shift is added without a check here, so FitsWindow has to come first, and for a section also
  // the test against the kept bytes.
  const uint8_t* d = data + r.Shift;
  for (size_t i = 0; i < r.Body.size(); ++i)
    if (r.mask[i] != 0xFF && r.Body[i] != d[i]) return false;
  return true;
}

// A shift below 0 would compare bytes before the buffer: such a record
// never matches.
bool FitsWindow(const TVirusRec& r) {
  // The sum is taken in 64 bits so that a Shift near the int32 limit cannot wrap into range. A
  // 16-byte body fits at Shift 2032 (2048 in all) but not at 2033.
  return r.Shift >= 0 && static_cast<int64_t>(r.Body.size()) + r.Shift <= kPatternWindow;
}

bool EqualEP(const TVirusRec& r, const TPEScanner& p) {
  return FitsWindow(r) && CompareAt(r, p.epbuff());
}

bool EqualSection(const TVirusRec& r, const TPEScanner& p, int IdxSec) {
  if (IdxSec < 0 || IdxSec >= p.CountSection() || static_cast<size_t>(IdxSec) >= p.arrbuf().size()) return false;
  if (!FitsWindow(r)) return false;
  // The section's data is rsz bytes long; the scanner may have kept only its
  // head, which still holds every byte a pattern can reach.
  const auto& buf = p.arrbuf()[static_cast<size_t>(IdxSec)];
  // The length comes from the section header's rsz where there is one, because the kept buffer may
  // be shorter than the section; both limits are tested below.
  const auto& sections = p.ExeSections();
  const int64_t length = static_cast<size_t>(IdxSec) < sections.size()
                             ? static_cast<int64_t>(sections[static_cast<size_t>(IdxSec)].rsz)
                             : static_cast<int64_t>(buf.size());
  // One past the pattern's last byte. With rsz 512 and Shift 500, an 11-byte body ends at 511 and
  // is compared; a 12-byte body ends at 512 and is refused.
  const int64_t end = static_cast<int64_t>(r.Body.size()) + r.Shift;
  // The pattern must end before the data's last byte.
  if (end >= length || end > static_cast<int64_t>(buf.size())) return false;
  return CompareAt(r, buf.data());
}

bool HasRawData(const TPEScanner& p, int s) {
  const auto& sections = p.ExeSections();
  return static_cast<size_t>(s) < sections.size() && sections[static_cast<size_t>(s)].rsz != 0;
}

// One record against the image, by its place.
bool Matches(const TVirusRec& r, const TPEScanner& p) {
  const int count = p.CountSection();
  switch (r.SearchSectionType) {
    case sstEP:
      return EqualEP(r, p);
    case sstSL:
      // The count is tested first because an image without sections would give index -1.
      return count > 0 && HasRawData(p, count - 1) && EqualSection(r, p, count - 1);
    case sstS:
      return r.Section < count && HasRawData(p, r.Section) && EqualSection(r, p, r.Section);
    case sstALL:
      for (int s = 0; s < count; ++s)
        if (HasRawData(p, s) && EqualSection(r, p, s)) return true;
      return false;
  }
  return false;
}

// `width` bytes (1-4) as a little-endian number: an anchor's value.
uint32_t AnchorValue(const uint8_t* p, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(p[k]) << (8 * k);
  return value;
}

// Index key: place, section (sstS only), offset of the anchor in the
// examined data, anchor width (1-4 bytes) and the anchor's bytes.
uint64_t Key(TSearchSectionType place, uint8_t section, uint32_t offset, uint32_t width, uint32_t value) {
  // The parts occupy separate bits, so different anchors cannot share a key: value 0-31, width
  // 32-37, offset 38-49, section 50-57, place from 58. The 12 bits for the offset suffice only
  // while kPatternWindow is at most 4096; a larger window needs a new layout.
  return static_cast<uint64_t>(place) << 58 | static_cast<uint64_t>(section) << 50 |
         static_cast<uint64_t>(offset) << 38 | static_cast<uint64_t>(width) << 32 | value;
}

}  // namespace

// One loaded table with its index. Nothing changes after the constructor, so concurrent scans can
// read it without a lock; the index lists hold positions in FArrSign, so the records must not be
// reordered.
struct TVirusSignature::Snapshot {
  struct Probe {
    uint32_t offset;
    uint32_t width;
    bool operator==(const Probe&) const = default;
  };
  std::vector<TVirusRec> FArrSign;
  // Distinct anchor positions to read, by place (sstS: by section number).
  std::vector<Probe> ep, sl, all;
  std::vector<std::vector<Probe>> by_section;  // 256 lists
  std::unordered_map<uint64_t, std::vector<int32_t>> buckets;  // ascending record indices
  // Records without a fixed byte (they may match whatever the bytes are).
  std::vector<int32_t> unanchored;
  // Counts only records that fit the window, since the others are skipped before this is set.
  bool section_patterns = false;

  explicit Snapshot(std::vector<TVirusRec> records) : FArrSign(std::move(records)), by_section(256) {
    for (int32_t i = 0; i < static_cast<int32_t>(FArrSign.size()); ++i) {
      const TVirusRec& r = FArrSign[static_cast<size_t>(i)];
      if (!FitsWindow(r)) continue;  // can never match
      if (r.SearchSectionType != sstEP) section_patterns = true;
      // The anchor: the first run of four fixed bytes, else the first of the
      // longest runs.
      const size_t n = r.Body.size();
      size_t start = n, width = 0;
      for (size_t j = 0; j < n; ++j) {
        size_t w = 0;
        while (w < 4 && j + w < n && r.mask[j + w] == 0) ++w;
        // The strict comparison keeps the earliest of equally long runs.
        if (w > width) start = j, width = w;
        if (width == 4) break;
      }
      if (width == 0) {
        unanchored.push_back(i);
        continue;
      }
      const uint32_t value = AnchorValue(r.Body.data() + start, static_cast<uint32_t>(width));
      const Probe probe{static_cast<uint32_t>(r.Shift) + static_cast<uint32_t>(start),
                        static_cast<uint32_t>(width)};
      std::vector<Probe>& list = r.SearchSectionType == sstS    ? by_section[r.Section]
                                 : r.SearchSectionType == sstSL  ? sl
                                 : r.SearchSectionType == sstALL ? all
                                                                 : ep;
      // Many records share an anchor position; a repeated probe would read the same bytes again
      // and add the same bucket twice.
      if (std::find(list.begin(), list.end(), probe) == list.end()) list.push_back(probe);
      // The section must be 0 for other places: "*" records carry Section 255, while Collect is
      // called with 0 for them, and the keys would not meet.
      const uint8_t section = r.SearchSectionType == sstS ? r.Section : 0;
      buckets[Key(r.SearchSectionType, section, probe.offset, probe.width, value)].push_back(i);
    }
  }

  // Appends the records whose anchor bytes are present in `data`.
  void Collect(TSearchSectionType place, uint8_t section, const std::vector<Probe>& probes,
               const uint8_t* data, size_t length, std::vector<int32_t>& out) const {
    for (const Probe& pr : probes) {
      // A probe reaching past the data is skipped before its bytes are read; the record's whole
      // pattern could not fit there either.
      if (pr.offset + pr.width > length) continue;
      auto it = buckets.find(Key(place, section, pr.offset, pr.width, AnchorValue(data + pr.offset, pr.width)));
      if (it != buckets.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }

  // Every record in table order.
  int32_t Linear(const TPEScanner& p) const {
    for (size_t i = 0; i < FArrSign.size(); ++i)
      if (Matches(FArrSign[i], p)) return static_cast<int32_t>(i);
    return -1;
  }

  // Gathers candidates from every place, then tests them in ascending order. The entry-point
  // buffer is read up to kPatternWindow bytes, so the scanner must supply at least that many.
  int32_t Scan(const TPEScanner& p) const {
    if (FArrSign.empty()) return -1;
    // Kept per thread so that its capacity is reused between scans; assign discards the previous
    // scan's contents.
    thread_local std::vector<int32_t> candidates;
    candidates.assign(unanchored.begin(), unanchored.end());
    Collect(sstEP, 0, ep, p.epbuff(), kPatternWindow, candidates);
    const int count = std::min<int>(p.CountSection(), static_cast<int>(p.arrbuf().size()));
    for (int s = 0; s < count; ++s) {
      if (!HasRawData(p, s)) continue;
      const auto& buf = p.arrbuf()[static_cast<size_t>(s)];
      // A record's section number is one byte, so sections from 256 on can only be reached by "*"
      // and "SL" patterns.
      if (s < 256)
        Collect(sstS, static_cast<uint8_t>(s), by_section[static_cast<size_t>(s)], buf.data(), buf.size(),
                candidates);
      Collect(sstALL, 0, all, buf.data(), buf.size(), candidates);
      // Compared with the image's own section count, not the clipped one: if the last section has
      // no buffer, an earlier one must not stand in for it.
      if (s == p.CountSection() - 1) Collect(sstSL, 0, sl, buf.data(), buf.size(), candidates);
    }
    // When the anchors let most records through, sorting them costs more
    // than walking the table: same answer, cheaper way.
    if (candidates.size() * 4 > FArrSign.size()) return Linear(p);
    // Buckets arrive in probe order, and a "*" record may be found in several sections. Sorting
    // restores table order, so the first match below is the lowest index, as in Linear.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (int32_t i : candidates)
      if (Matches(FArrSign[static_cast<size_t>(i)], p)) return i;
    return -1;
  }
};

TVirusRec ParseVirusRec(const std::string& line) {
  std::vector<std::string> fields;
  TStrUtils::ExplodeSTR(':', line, fields, true);
  if (fields.empty()) throw EConvertError("mask: the identifier is missing");
  TVirusRec r;
  ParseMask(fields[0], r.VNameMask);
  r.VNameMask.detectID_b = 12;
  if (fields.size() < 2) throw EConvertError("mask: the kind is missing");
  r.Kind = static_cast<uint8_t>(DecimalField(fields[1]));
  if (fields.size() < 3) throw EConvertError("mask: the position is missing");
  r.card = fields[2];
  const std::string_view card = r.card;
  bool positioned = true;
  // "SL" must be tested before the plain "S" case, which would also accept it. The number starts
  // at index 3, after "SL+".
  if (card.size() >= 2 && card[0] == 'S' && card[1] == 'L') {
    r.SearchSectionType = sstSL;
    r.Shift = DecimalField(From(card, 3));
  } else if (!card.empty() && card[0] == 'S') {
    r.SearchSectionType = sstS;
    const size_t plus = card.find('+');
    // "S2+64" has its plus at index 2, so the section is "2" and the shift "64". Without a plus,
    // the empty text makes DecimalField raise.
    r.Section = static_cast<uint8_t>(
        DecimalField(plus == std::string_view::npos ? std::string_view() : card.substr(1, plus - 1)));
    r.Shift = DecimalField(plus == std::string_view::npos ? std::string_view() : From(card, plus + 1));
  } else if (card == "*") {
    r.SearchSectionType = sstALL;
    r.Section = 255;
  } else if (!card.empty() && card[0] == 'E') {
    r.SearchSectionType = sstEP;
    r.Shift = DecimalField(From(card, 3));
  } else {
    positioned = false;  // stays an empty entry-point pattern
  }
  if (!positioned) return r;
  if (fields.size() < 4) throw EConvertError("mask: the pattern is missing");
  r.Sign = UpperAscii(fields[3]);
  const size_t n = r.Sign.size() / 2;
  r.Body.resize(n);
  r.mask.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view pair(r.Sign.data() + 2 * i, 2);
    if (pair == "??") {
      // The 0xFF in Body is only a filler. A literal "FF" pair stores the same byte but with mask
      // 0, so only the mask tells the two apart.
      r.Body[i] = 0xFF;
      r.mask[i] = 0xFF;
    } else {
      r.Body[i] = TStrUtils::HexToByte(pair);
      r.mask[i] = 0;
    }
  }
  return r;
}

TVirusSignature::TVirusSignature(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  // Stores an empty snapshot at once, because the readers dereference the pointer without a null
  // test.
  snapshot_.store(std::make_shared<const Snapshot>(std::vector<TVirusRec>{}));
}

TVirusSignature::~TVirusSignature() = default;

// Builds the whole index before publishing it. Scans already running keep the old snapshot alive
// through their own pointer. The count is taken first because the records are moved away.
void TVirusSignature::Assign(std::vector<TVirusRec> records) {
  const auto n = static_cast<int32_t>(records.size());
  snapshot_.store(std::make_shared<const Snapshot>(std::move(records)));
  FCount.store(n, std::memory_order_relaxed);
}

void TVirusSignature::ClearItems() {
  Assign({});
  TDataBaseObject::ClearItems();
}

bool TVirusSignature::HasSectionPatterns() const { return snapshot_.load()->section_patterns; }

int32_t TVirusSignature::GetCount() const { return static_cast<int32_t>(snapshot_.load()->FArrSign.size()); }

// Records collect in a local list, so a line that raises leaves the current table in place.
void TVirusSignature::LoadFromStream(TStream& stream) {
  std::vector<TVirusRec> records;
  EntryLines lines(stream);
  for (std::string line; lines.Next(line);) records.push_back(ParseVirusRec(line));
  Assign(std::move(records));
}

TVirusRec TVirusSignature::GetItem(int32_t idx) const {
  // The local pointer keeps this table alive until the copy is made, even if a reload replaces it
  // meanwhile.
  const auto snap = snapshot_.load();
  if (idx < 0 || static_cast<size_t>(idx) >= snap->FArrSign.size())
    throw std::out_of_range("TVirusSignature: index " + std::to_string(idx) + " out of range");
  return snap->FArrSign[static_cast<size_t>(idx)];
}

bool TVirusSignature::IsEqualEP(int32_t AIdxSign, const TPEScanner& p) const {
  const auto snap = snapshot_.load();
  if (AIdxSign < 0 || static_cast<size_t>(AIdxSign) >= snap->FArrSign.size()) return false;
  return EqualEP(snap->FArrSign[static_cast<size_t>(AIdxSign)], p);
}

bool TVirusSignature::IsEqualSection(int32_t AIdxSign, const TPEScanner& p, int IdxSec) const {
  const auto snap = snapshot_.load();
  if (AIdxSign < 0 || static_cast<size_t>(AIdxSign) >= snap->FArrSign.size()) return false;
  return EqualSection(snap->FArrSign[static_cast<size_t>(AIdxSign)], p, IdxSec);
}

int32_t TVirusSignature::ScanPatterns(const TPEScanner& p, TIndexMask* matched) const {
  const auto snap = snapshot_.load();
  const int32_t result = snap->Scan(p);
  // The identifier is read from the snapshot that was scanned, as the index has no meaning in
  // another table. Without a match, `matched` is left untouched.
  if (result >= 0 && matched) *matched = snap->FArrSign[static_cast<size_t>(result)].VNameMask;
  return result;
}

int32_t TVirusSignature::ScanPatternsLinear(const TPEScanner& p) const { return snapshot_.load()->Linear(p); }

int32_t ScanPatterns(const TVirusSignature& table, const TPEScanner& p, TIndexMask* matched) {
  return table.ScanPatterns(p, matched);
}

}  // namespace kv
