// The engine's fuzzy hash: a context-triggered piecewise hash of the spamsum
// family, with its own differences that the stored signatures depend on:
//  - the second part gets its closing character only when the first pass
//    (the initial block size) is also the final one;
//  - the first part is stored sequence-eliminated, the second part as produced;
//  - only equal block sizes compare, and only the second parts are scored;
//  - no common 7-character substring is required; unit edit costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/index_mask.h"

namespace kv {

struct TFuzzyHash {
  uint32_t block = 0;   // block size of the first part; 0: no hash
  std::string hash1;    // block size `block`, sequence-eliminated, at most 64 characters
  std::string hash2;    // block size 2 x `block`, at most 32 characters
  uint8_t score = 0;    // signatures: the threshold a comparison must reach
  TIndexMask mask;      // signatures: the identifier; queries: the identifier matched
};

// Hashes `length` bytes into `hash` (block, hash1, hash2); returns 0, or 1
// without touching `hash` when there is no data.
int FuzzyHashBuffer(const uint8_t* data, size_t length, TFuzzyHash& hash);

// Drops every character after the third that equals each of the three input
// characters before it.
std::string EliminateSequences(std::string_view s);

// Levenshtein distance with unit costs over the first 99 characters of each.
uint32_t EditDistance(std::string_view s1, std::string_view s2);

// Similarity 0..100 of two parts made with block size `block`.
uint32_t ScoreStrings(std::string_view s1, std::string_view s2, uint32_t block);
// The same score from an edit distance already known.
uint32_t ScoreFromDistance(uint32_t distance, uint32_t l1, uint32_t l2, uint32_t block);

// One string prepared for many edit distances against others (the query of
// a signature search): its character masks are built once.
class EditDistancePattern {
 public:
  explicit EditDistancePattern(std::string_view pattern);
  // EditDistance(pattern, text).
  uint32_t DistanceTo(std::string_view text) const;

 private:
  std::string pattern_;
  bool bit_parallel_ = false;
  uint64_t peq_[256] = {};
};

// 0 for different block sizes, -1 when a part of either hash is shorter than
// 4 characters, else the score of the second parts.
int FuzzyCompare(const TFuzzyHash& signature, const TFuzzyHash& query);

}  // namespace kv
