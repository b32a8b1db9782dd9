// A set of 32-bit sizes with constant-time membership, kept beside an MD5
// table so that a file whose size no record has is rejected without hashing
// and without walking the table. Size 0 is never a member (no search asks for it).
//
// A large table keeps the sizes below 32 MiB, where nearly all file sizes
// are, in a bitmap of 4 MiB (one bit a size), and only the larger ones in
// the hash table: for millions of records that is a sixteenth of a hash
// table at a load factor of one half, and one memory access a question.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/large_array.h"

namespace kv {

class SizeSet {
 public:
  SizeSet() = default;

  // The set of `sizes` (anything with size() and operator[] giving uint32_t).
  template <class Sizes>
  static SizeSet Of(const Sizes& sizes) {
    const size_t n = sizes.size();
    SizeSet set;
    size_t hashed = n;
    if (n >= kBitmapFrom) {
      set.bits_ = LargeArray<uint64_t>(kSmallLimit / 64);
      set.small_limit_ = kSmallLimit;
      hashed = 0;
      for (size_t i = 0; i < n; ++i) hashed += sizes[i] >= kSmallLimit;
    }
    set.SizeHash(hashed);
    // The slots are spread over megabytes: fetching them ahead of use keeps
    // the inserts from waiting on memory at every step.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const uint32_t ahead = sizes[i + kAhead];
        if (ahead < set.small_limit_) __builtin_prefetch(&set.bits_[ahead >> 6], 1);
        else __builtin_prefetch(&set.slots_[set.Slot(ahead)], 1);
      }
      set.Insert(sizes[i]);
    }
    return set;
  }

  bool Contains(uint32_t size) const noexcept {
    if (size == 0) return false;
    if (size < small_limit_) return (bits_[size >> 6] >> (size & 63)) & 1;
    if (slots_.empty()) return false;
    for (size_t i = Slot(size);; i = (i + 1) & mask_) {
      uint32_t v = slots_[i];
      if (v == size) return true;
      if (v == 0) return false;
    }
  }
  size_t MemoryBytes() const noexcept {
    return slots_.size() * sizeof(uint32_t) + bits_.size() * sizeof(uint64_t);
  }

 private:
  // From this many records a hash table of all sizes would outweigh the bitmap.
  static constexpr size_t kBitmapFrom = size_t{1} << 18;
  static constexpr uint32_t kSmallLimit = uint32_t{1} << 25;

  // Sized for `max_distinct` members at a load factor of one half or less.
  void SizeHash(size_t max_distinct);
  void Insert(uint32_t size);
  size_t Slot(uint32_t size) const noexcept {
    // Fibonacci hashing: the high bits of the product spread nearby sizes.
    return static_cast<size_t>((size * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  LargeArray<uint64_t> bits_;  // sizes below small_limit_, one bit each
  uint32_t small_limit_ = 0;   // 0: every size is in the hash table
  LargeArray<uint32_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace kv
