#include "lib/fuzzy_hash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lib/report_error.h"

namespace kv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kHashInit = 0x28021967;
constexpr uint32_t kFnvPrime = 16777619;
constexpr uint32_t kMinBlock = 3;
constexpr int kMaxLevels = 32;

// The rolling hash over a window of 7 bytes.
struct Roll {
  uint32_t a = 0, b = 0, c = 0;
  uint32_t window[7] = {};
  unsigned idx = 0;
  uint32_t Update(uint8_t ch) {
    b = b - a + 7u * ch;
    a = a + ch - window[idx];
    window[idx] = ch;
    idx = idx == 6 ? 0 : idx + 1;
    c = (c << 5) ^ ch;
    return a + b + c;
  }
};

// The trigger level of a rolling hash value: the largest L such that
// h mod (3 * 2^L) == 3 * 2^L - 1, or -1 when h mod 3 != 2. A block size
// 3 * 2^L triggers exactly when L <= level. Branch-free: a third of all
// bytes trigger level 0, in no predictable pattern.
inline int TriggerLevel(uint32_t h) {
  const uint64_t t = uint64_t{h} + 1;
  const uint64_t q = t / 3;
  const int level = __builtin_ctzll(q | (uint64_t{1} << 40));
  const int miss = -static_cast<int>(q * 3 != t);  // all ones when h mod 3 != 2
  return level | miss;
}

// The output state of one pass at one block size. The two FNV chains are
// kept by the caller in registers and handed in on a trigger.
struct Pass {
  uint32_t bs;
  int level;
  uint32_t h2 = kHashInit, h3 = kHashInit;
  uint32_t j = 0, k = 0;
  bool full = false;
  std::string part1;
  char part2[33] = {};

  Pass(uint32_t block, int lvl) : bs(block), level(lvl) { part1.reserve(65); }

  void Put1() {
    const char ch = kAlphabet[h2 % 64];
    if (full) part1.back() = ch;
    else part1 += ch;
  }
  // Called for a byte whose trigger level is at least `level`, with h2 and
  // h3 brought up to date by the caller.
  void OnTrigger(int trigger) {
    Put1();
    if (j < 63) {
      h2 = kHashInit;
      full = false;
      ++j;
    } else {
      full = true;
    }
    if (trigger >= level + 1) {
      part2[k] = kAlphabet[h3 % 64];
      if (k < 31) {
        h3 = kHashInit;
        ++k;
      }
    }
  }
  void Finish(uint32_t last_h, bool first_and_final, TFuzzyHash& out) {
    if (last_h != 0) Put1();
    if (first_and_final) part2[k] = kAlphabet[h3 % 64];
    out.block = bs;
    out.hash1 = EliminateSequences(part1);
    out.hash2.assign(part2, strnlen(part2, 32));
  }
};

}  // namespace

namespace {
uint32_t BitParallelDistance(const uint64_t* peq, size_t m, std::string_view text);
}  // namespace

std::string EliminateSequences(std::string_view s) {
  if (s.size() <= 3) return std::string(s);
  std::string out(s.substr(0, 3));
  for (size_t i = 3; i < s.size(); ++i)
    if (!(s[i] == s[i - 1] && s[i] == s[i - 2] && s[i] == s[i - 3])) out += s[i];
  return out;
}

int FuzzyHashBuffer(const uint8_t* data, size_t length, TFuzzyHash& hash) {
  if (!data || length == 0) return 1;
  uint32_t bs0 = kMinBlock;
  int level0 = 0;
  while (static_cast<uint64_t>(bs0) * 64 < length && level0 < kMaxLevels - 2) {
    bs0 *= 2;
    ++level0;
  }
  // The passes of the published algorithm differ only in their block size,
  // and which pass is final depends only on how many bytes trigger each
  // level (a pass is final when at least 32 first-part characters were
  // triggered, or at the smallest block size). So: one walk computes the
  // rolling hash, the trigger level of every byte and a count per level;
  // the final block size follows from the counts; a second walk runs the
  // FNV chains of that block size alone.
  constexpr size_t kStoreLimit = size_t{64} << 20;  // keep levels for inputs up to this size
  thread_local std::vector<int8_t> levels;
  const bool store = length <= kStoreLimit;
  if (store && levels.size() < length) levels.resize(length);
  // Four interleaved histograms, so that consecutive bytes (two thirds of
  // which trigger nothing) do not wait on the same counter.
  uint32_t counts[4][kMaxLevels + 1] = {};
  Roll roll;
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = roll.Update(data[i]);
    const int t = std::min(TriggerLevel(h), kMaxLevels - 1);
    if (store) levels[i] = static_cast<int8_t>(t);
    ++counts[i & 3][t + 1];
  }
  auto triggers_at = [&](int level) {
    uint32_t n = 0;
    for (int l = level; l < kMaxLevels; ++l) n += counts[0][l + 1] + counts[1][l + 1] + counts[2][l + 1] + counts[3][l + 1];
    return n;
  };
  int final_level = level0;
  while (final_level > 0 && triggers_at(final_level) < 32) --final_level;

  Pass pass(kMinBlock << final_level, final_level);
  uint32_t h2 = kHashInit, h3 = kHashInit;
  auto on_trigger = [&](int trigger) {
    pass.h2 = h2;
    pass.h3 = h3;
    pass.OnTrigger(trigger);
    h2 = pass.h2;
    h3 = pass.h3;
  };
  if (store) {
    for (size_t i = 0; i < length; ++i) {
      const uint8_t c = data[i];
      h2 = (h2 * kFnvPrime) ^ c;
      h3 = (h3 * kFnvPrime) ^ c;
      if (levels[i] >= final_level) [[unlikely]] on_trigger(levels[i]);
    }
  } else {
    Roll again;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t c = data[i];
      h2 = (h2 * kFnvPrime) ^ c;
      h3 = (h3 * kFnvPrime) ^ c;
      const int trigger = TriggerLevel(again.Update(c));
      if (trigger >= final_level) [[unlikely]] on_trigger(trigger);
    }
  }
  pass.h2 = h2;
  pass.h3 = h3;
  pass.Finish(h, final_level == level0, hash);
  return 0;
}

uint32_t EditDistance(std::string_view s1, std::string_view s2) {
  s1 = s1.substr(0, 99);
  s2 = s2.substr(0, 99);
  if (s1.empty()) return static_cast<uint32_t>(s2.size());
  if (s2.empty()) return static_cast<uint32_t>(s1.size());
  if (s1.size() <= 64) {
    // Bit-parallel Levenshtein (Myers, in Hyyro's form for global distance):
    // one machine word holds a column of the table. Only the mask entries set
    // here are cleared again, so a call costs O(length), not a 2 KiB wipe.
    thread_local std::array<uint64_t, 256> peq{};
    for (size_t i = 0; i < s1.size(); ++i) peq[static_cast<uint8_t>(s1[i])] |= uint64_t{1} << i;
    const uint32_t d = BitParallelDistance(peq.data(), s1.size(), s2);
    for (char ch : s1) peq[static_cast<uint8_t>(ch)] = 0;
    return d;
  }
  uint32_t prev[100], cur[100];
  for (size_t j = 0; j <= s2.size(); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= s1.size(); ++i) {
    cur[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= s2.size(); ++j) {
      uint32_t sub = prev[j - 1] + (s1[i - 1] == s2[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::memcpy(prev, cur, sizeof(uint32_t) * (s2.size() + 1));
  }
  return prev[s2.size()];
}

namespace {
// Myers' bit-parallel Levenshtein distance for a pattern of 1 to 64
// characters whose match masks are in `peq`.
uint32_t BitParallelDistance(const uint64_t* peq, size_t m, std::string_view text) {
  const uint64_t top = uint64_t{1} << (m - 1);
  uint64_t pv = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1, mv = 0;
  uint32_t score = static_cast<uint32_t>(m);
  for (char ch : text) {
    const uint64_t eq = peq[static_cast<uint8_t>(ch)];
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    if (ph & top) ++score;
    else if (mh & top) --score;
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return score;
}
}  // namespace

EditDistancePattern::EditDistancePattern(std::string_view pattern) : pattern_(pattern.substr(0, 99)) {
  bit_parallel_ = !pattern_.empty() && pattern_.size() <= 64;
  if (bit_parallel_)
    for (size_t i = 0; i < pattern_.size(); ++i) peq_[static_cast<uint8_t>(pattern_[i])] |= uint64_t{1} << i;
}

uint32_t EditDistancePattern::DistanceTo(std::string_view text) const {
  text = text.substr(0, 99);
  if (!bit_parallel_ || text.empty()) return EditDistance(pattern_, text);
  return BitParallelDistance(peq_, pattern_.size(), text);
}

uint32_t ScoreFromDistance(uint32_t distance, uint32_t l1, uint32_t l2, uint32_t block) {
  if (l1 + l2 == 0) return 0;
  uint32_t s = (distance * 64) / (l1 + l2);
  s = (s * 100) / 64;
  if (s >= 100) return 0;
  s = 100 - s;
  const uint32_t cap = (block / 3) * std::min(l1, l2);
  return s > cap ? cap : s;
}

uint32_t ScoreStrings(std::string_view s1, std::string_view s2, uint32_t block) {
  const auto l1 = static_cast<uint32_t>(s1.size());
  const auto l2 = static_cast<uint32_t>(s2.size());
  if (l1 + l2 == 0) {
    TReportError::Send("division by zero", "-score_strings.score:0:s1:" + std::string(s1) + ":s2:" +
                                               std::string(s2) + ":l1:0:l2:0:bs:" + std::to_string(block));
    return 0;
  }
  return ScoreFromDistance(EditDistance(s1, s2), l1, l2, block);
}

int FuzzyCompare(const TFuzzyHash& a, const TFuzzyHash& q) {
  if (a.block != q.block) return 0;
  if (a.hash1.size() < 4 || q.hash1.size() < 4 || a.hash2.size() < 4 || q.hash2.size() < 4)
    return -1;
  return static_cast<int>(ScoreStrings(a.hash2, q.hash2, q.block));
}

}  // namespace kv
