#include "engine/db/fuzzy_hash_db.h"

#include <algorithm>
#include <optional>

#include "engine/db/text_entry.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

// A signature from the six fields of an entry line; nullopt for a line the
// lists ignore (another shape, or a first part under 4 characters).
std::optional<TFuzzyHash> FromFields(const std::vector<std::string>& el, const TIndexMask& mask) {
  if (el.size() != 6 || el[2].size() < 4) return std::nullopt;
  TFuzzyHash h;
  h.block = static_cast<uint32_t>(ParseDecimal32(el[1]).value_or(0));
  h.hash1 = EliminateSequences(el[2]);
  h.hash2 = el[3];
  h.score = static_cast<uint8_t>(ParseDecimal32(el[4]).value_or(100) & 0xFF);
  h.mask = mask;
  return h;
}

std::shared_ptr<const TFuzzyHashSignature::Snapshot> Build(std::vector<TFuzzyHash> sigs) {
  auto snap = std::make_shared<TFuzzyHashSignature::Snapshot>();
  for (uint32_t i = 0; i < sigs.size(); ++i) {
    snap->by_block[sigs[i].block].push_back(i);
    if (sigs[i].score == 0) snap->zero_threshold.push_back(i);
  }
  snap->FArrSign = std::move(sigs);
  return snap;
}

}  // namespace

TFuzzyHashSignature::TFuzzyHashSignature() { snapshot_.store(Build({})); }

void TFuzzyHashSignature::Assign(std::vector<TFuzzyHash> signatures) {
  std::lock_guard lock(write_mutex_);
  snapshot_.store(Build(std::move(signatures)));
}

void TFuzzyHashSignature::Clear() { Assign({}); }

void TFuzzyHashSignature::Add(uint32_t block, const std::string& hash1, const std::string& hash2,
                              uint8_t score, const TIndexMask& mask) {
  TFuzzyHash h;
  h.block = block;
  h.hash1 = EliminateSequences(hash1);
  h.hash2 = hash2;
  h.score = score;
  h.mask = mask;
  std::lock_guard lock(write_mutex_);
  auto sigs = snapshot_.load()->FArrSign;
  sigs.push_back(std::move(h));
  snapshot_.store(Build(std::move(sigs)));
}

void TFuzzyHashSignature::Add(const std::vector<std::string>& el, const TIndexMask& aMask) {
  // Elimination is idempotent, so the first part may pass through it twice.
  if (auto h = FromFields(el, aMask)) Add(h->block, h->hash1, h->hash2, h->score, h->mask);
}

bool TFuzzyHashSignature::Find(TFuzzyHash& p) const {
  if (p.block == 0) return false;
  const auto snap = snapshot_.load();
  const auto& sigs = snap->FArrSign;
  size_t best = sigs.size();
  // A threshold-0 signature of another block size matches at once (its
  // comparison gives 0); those of the query's block size are compared below.
  for (uint32_t i : snap->zero_threshold) {
    if (sigs[i].block != p.block) {
      best = i;
      break;
    }
  }
  if (auto it = snap->by_block.find(p.block); it != snap->by_block.end()) {
    const bool query_short = p.hash1.size() < 4 || p.hash2.size() < 4;
    const auto lq = static_cast<uint32_t>(p.hash2.size());
    const EditDistancePattern query(p.hash2);
    for (uint32_t i : it->second) {
      if (i >= best) break;
      const TFuzzyHash& s = sigs[i];
      if (!query_short && s.score > 0) {
        // The edit distance is at least the length difference, which bounds
        // the score from above: skip signatures that cannot reach their threshold.
        const auto ls = static_cast<uint32_t>(s.hash2.size());
        const uint32_t total = ls + lq;
        if (s.score > 100 ||
            (total && 100 - std::min<uint32_t>(100, ((ls > lq ? ls - lq : lq - ls) * 64 / total) * 100 / 64) < s.score))
          continue;
      }
      // FuzzyCompare(s, p), with the query's masks built once for the search.
      int r;
      if (query_short || s.hash1.size() < 4 || s.hash2.size() < 4) r = -1;
      else r = static_cast<int>(ScoreFromDistance(query.DistanceTo(s.hash2), static_cast<uint32_t>(s.hash2.size()), lq, p.block));
      if (r >= static_cast<int>(s.score)) {
        best = i;
        break;
      }
    }
  }
  if (best == sigs.size()) return false;
  p.mask = sigs[best].mask;
  return true;
}

TFuzzyHashDB::TFuzzyHashDB(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {}

int32_t TFuzzyHashDB::FuzzyLevel() const {
  std::lock_guard lock(level_mutex_);
  return FLevel;
}

void TFuzzyHashDB::SetFuzzyLevel(int32_t value) {
  std::lock_guard lock(level_mutex_);
  if (value == FLevel) return;
  // Thresholds are bytes: subtracting the old level and adding the new one
  // both wrap modulo 256.
  const int delta = value - FLevel;
  for (TFuzzyHashSignature* list : {&general_, &section_, &icon_}) {
    auto sigs = list->Items();
    for (auto& s : sigs) s.score = static_cast<uint8_t>(s.score + delta);
    list->Assign(std::move(sigs));
  }
  FLevel = value;
}

void TFuzzyHashDB::LoadFromStream(TStream& stream) {
  std::vector<TFuzzyHash> lists[3];
  std::vector<std::string> el;
  size_t line_count = 0;
  ParseLinesTolerantly(
      stream,
      [&](size_t, const std::string& line) {
        TStrUtils::ExplodeSTR(':', line, el, true);
        if (el.size() != 6) return;
        TIndexMask mask;
        ParseMask(el[5], mask);
        const int kind = el[0] == "0" ? 0 : el[0] == "1" ? 1 : el[0] == "2" ? 2 : -1;
        if (kind < 0) return;
        if (auto h = FromFields(el, mask)) lists[kind].push_back(std::move(*h));
      },
      [](size_t index, const std::string& line) { return DBErrorMessage("TFuzzyHashDB", index, line); },
      &line_count);
  // The level in force applies to the signatures just loaded as well.
  std::lock_guard lock(level_mutex_);
  TFuzzyHashSignature* targets[3] = {&general_, &section_, &icon_};
  for (int k = 0; k < 3; ++k) {
    for (auto& s : lists[k]) s.score = static_cast<uint8_t>(s.score + FLevel);
    targets[k]->Assign(std::move(lists[k]));
  }
  FCount.store(static_cast<int32_t>(line_count), std::memory_order_relaxed);
}

void TFuzzyHashDB::AdoptRecords(const TDataBaseObject& staged) {
  const auto& other = static_cast<const TFuzzyHashDB&>(staged);
  general_.AdoptFrom(other.general_);
  section_.AdoptFrom(other.section_);
  icon_.AdoptFrom(other.icon_);
}

void TFuzzyHashDB::ClearItems() {
  TDataBaseObject::ClearItems();
  general_.Clear();
  section_.Clear();
  icon_.Clear();
}

}  // namespace kv
