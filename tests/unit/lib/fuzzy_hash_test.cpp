/*
 * Holds the fuzzy hash engine against a slow reference that makes a separate pass for each block
 * size, and the edit distance against the plain table method. ReferenceHash and Hash take the same
 * buffers and must agree on block size and both parts. The random inputs use fixed seeds, so a
 * failure can be repeated. Hand-made cases cover size limits, run shortening and the scoring
 * rules.
 */
#include <gtest/gtest.h>

#include <random>

#include "lib/fuzzy_hash.h"

using namespace kv;

namespace {

// The hash computed literally as described: one full pass per block size,
// halving until a pass is final. The engine's one-walk version must agree.
TFuzzyHash ReferenceHash(const std::vector<uint8_t>& data) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The starting size is the first of 3, 6, 12 ... that times 64 covers the data: 192 bytes give
  // 3, 193 give 6.
  uint32_t bs = 3;
  while (bs * 64 < data.size()) bs *= 2;
  bool first_pass = true;
  for (;;) {
    std::string p1;
    char p2[33] = {};
    uint32_t j = 0, k = 0, h2 = 0x28021967, h3 = 0x28021967;
    uint32_t ha = 0, hb = 0, hc = 0, n = 0, h = 0;
    uint8_t win[7] = {};
    bool full = false;
    for (uint8_t c : data) {
      // The rolling state covers the last seven bytes: ha is their sum, hb weights newer bytes
      // more, and hc shifts older ones out of its 32 bits. hb must be updated first, because it
      // subtracts the old ha.
      hb = hb - ha + 7 * c;
      ha = ha + c - win[n % 7];
      win[n % 7] = c;
      ++n;
      hc = (hc << 5) ^ c;
      h = ha + hb + hc;
      h2 = (h2 * 16777619) ^ c;
      h3 = (h3 * 16777619) ^ c;
      if (h % bs == bs - 1) {
        // The first part holds at most 64 characters. After 63 resets the next trigger appends the
        // 64th and sets full; later ones overwrite it while h2 runs on, so the last character
        // stands for the rest of the data.
        if (full) p1.back() = b64[h2 % 64];
        else p1 += b64[h2 % 64];
        if (j < 63) { h2 = 0x28021967; full = false; ++j; } else { full = true; }
      }
      // The second part triggers at twice the block size, which is always a trigger of the first
      // part as well.
      if (h % (2 * bs) == 2 * bs - 1) {
        p2[k] = b64[h3 % 64];
        // k stops at 31, so further triggers rewrite the last of 32 characters. The 33rd byte
        // stays zero as terminator.
        if (k < 31) { h3 = 0x28021967; ++k; }
      }
    }
    // Fewer than 32 pieces means the block size was too coarse, and the pass is repeated at half
    // of it until 3 is reached.
    const bool final_pass = bs <= 3 || j >= 32;
    // The leftover piece gets a character unless the rolling value ended at zero.
    if (h != 0) {
      if (full) p1.back() = b64[h2 % 64];
      else p1 += b64[h2 % 64];
    }
    // The second part is closed only when no halving took place. A hash found after halving
    // therefore lacks this character, and the engine has to reproduce that.
    if (final_pass && first_pass) p2[k] = b64[h3 % 64];
    if (final_pass) {
      TFuzzyHash out;
      out.block = bs;
      // Long runs are shortened in the first part alone; the second is kept as computed.
      out.hash1 = EliminateSequences(p1);
      out.hash2 = std::string(p2, strnlen(p2, 32));
      return out;
    }
    bs /= 2;
    first_pass = false;
  }
}

// Expects the success code 0, so callers can look at the hash directly.
TFuzzyHash Hash(const std::vector<uint8_t>& data) {
  TFuzzyHash h;
  EXPECT_EQ(FuzzyHashBuffer(data.data(), data.size(), h), 0);
  return h;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Data with few distinct values: few triggers, so block sizes are halved
// more than once.
std::vector<uint8_t> LowEntropy(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // About one position in 97 gets a random value, the others are zero.
  for (size_t i = 0; i < n; ++i) v[i] = (rng() % 97 == 0) ? static_cast<uint8_t>(rng()) : 0;
  return v;
}

}  // namespace

TEST(FuzzyHash, MatchesTheLiteralMultiPassComputation) {
  std::vector<std::vector<uint8_t>> inputs;
  // 192 and 193, like 384 and 385, lie on either side of a change in starting block size, 3 to 6
  // and 6 to 12.
  for (size_t n : {1u, 2u, 7u, 64u, 191u, 192u, 193u, 384u, 385u, 1000u, 4096u, 65536u, 300000u})
    inputs.push_back(Random(n, static_cast<uint32_t>(n)));
  for (size_t n : {200u, 5000u, 70000u, 400000u}) inputs.push_back(LowEntropy(n, static_cast<uint32_t>(n)));
  inputs.push_back(std::vector<uint8_t>(100000, 0));     // no triggers at all
  inputs.push_back(std::vector<uint8_t>(100000, 0xAB));
  std::vector<uint8_t> text;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  inputs.push_back(text);
  for (const auto& in : inputs) {
    TFuzzyHash got = Hash(in), want = ReferenceHash(in);
    EXPECT_EQ(got.block, want.block) << in.size();
    EXPECT_EQ(got.hash1, want.hash1) << in.size();
    EXPECT_EQ(got.hash2, want.hash2) << in.size();
    EXPECT_LE(got.hash2.size(), 32u);
  }
}

TEST(FuzzyHash, BlockSizeEdges) {
  EXPECT_EQ(Hash(Random(1, 1)).block, 3u);
  EXPECT_EQ(Hash(Random(192, 2)).block, 3u);
  TFuzzyHash untouched;
  // The marker 77 shows that a refused call leaves the output unwritten.
  untouched.block = 77;
  EXPECT_EQ(FuzzyHashBuffer(nullptr, 0, untouched), 1);
  uint8_t b = 1;
  EXPECT_EQ(FuzzyHashBuffer(&b, 0, untouched), 1);
  EXPECT_EQ(untouched.block, 77u);
  // 193 bytes start at block size 6; random bytes trigger too rarely there,
  // so the hash halves back to 3 and the second part has no closing character.
  auto in = Random(193, 3);
  EXPECT_EQ(Hash(in).block, ReferenceHash(in).block);
}

// Runs are cut to three characters, and a run counts afresh after a different character.
TEST(FuzzyHash, SequenceElimination) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"AAA", "AAA"}, {"AAAA", "AAA"}, {"AAAAAAB", "AAAB"},
               {"ABBBBC", "ABBBC"}, {"ABCD", "ABCD"}, {"AAABAAAA", "AAABAAA"}};
  for (const auto& c : cases) EXPECT_EQ(EliminateSequences(c.in), c.out) << c.in;
}

TEST(FuzzyHash, EditDistanceMatchesTheTableMethod) {
  auto dp = [](std::string a, std::string b) {
    // Input beyond 99 characters is ignored. The random strings reach 109, so the cut is exercised
    // as well.
    a = a.substr(0, 99);
    b = b.substr(0, 99);
    std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j)
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
    return d[a.size()][b.size()];
  };
  std::mt19937 rng(5);
  for (int t = 0; t < 3000; ++t) {
    auto make = [&] {
      std::string s(rng() % 110, ' ');
      // Odd rounds draw from three letters and even ones from eight, giving both many and few
      // matches.
      for (auto& c : s) c = "ABCDab+/"[rng() % (t % 2 ? 3 : 8)];
      return s;
    };
    std::string a = make(), b = make();
    ASSERT_EQ(EditDistance(a, b), dp(a, b)) << a << " / " << b;
  }
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

TEST(FuzzyHash, ScoreAndCompare) {
  // Identical parts score 100 unless the block-size cap is lower.
  EXPECT_EQ(ScoreStrings("ABCDEFGH", "ABCDEFGH", 48), 100u);
  EXPECT_EQ(ScoreStrings("ABCDEFGH", "ABCDEFGH", 3), 8u);  // (3/3) * 8
  // d = 8 of l1 + l2 = 16: s = 8 * 64 / 16 = 32, 32 * 100 / 64 = 50, score 50.
  EXPECT_EQ(ScoreStrings("ABCDEFGH", "IJKLMNOP", 96), 50u);

  TFuzzyHash a, q;
  a.block = q.block = 48;
  // Five characters are enough for the first part to be compared, unlike the three used further
  // down.
  a.hash1 = q.hash1 = "ABCDE";
  a.hash2 = "ABCDEFGH";
  q.hash2 = "ABCDEFGH";
  EXPECT_EQ(FuzzyCompare(a, q), 100);
  q.hash1 = "ABC";  // a first part of 3 characters never compares
  EXPECT_EQ(FuzzyCompare(a, q), -1);
  q.block = 96;  // different block sizes give 0 before anything else is looked at
  EXPECT_EQ(FuzzyCompare(a, q), 0);
}
