// A set of 32-bit sizes with constant-time membership, kept beside an MD5
// table so that a file whose size no record has is rejected without hashing
// and without walking the table. Size 0 is never a member (no search asks for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/large_array.h"

namespace kv {

class SizeSet {
 public:
  SizeSet() = default;
  // Sized for at most `max_distinct` members at a load factor of one half or less.
  explicit SizeSet(size_t max_distinct);

  void Insert(uint32_t size);
  // Inserts many sizes, fetching the slots ahead of use: the slots are spread
  // over megabytes, so inserting one by one waits on memory at every step.
  template <class Sizes>
  void InsertAll(const Sizes& sizes) {
    constexpr size_t kAhead = 16;
    const size_t n = sizes.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && !slots_.empty()) __builtin_prefetch(&slots_[Slot(sizes[i + kAhead])], 1);
      Insert(sizes[i]);
    }
  }
  bool Contains(uint32_t size) const noexcept {
    if (slots_.empty() || size == 0) return false;
    for (size_t i = Slot(size);; i = (i + 1) & mask_) {
      uint32_t v = slots_[i];
      if (v == size) return true;
      if (v == 0) return false;
    }
  }
  size_t MemoryBytes() const noexcept { return slots_.size() * sizeof(uint32_t); }

 private:
  size_t Slot(uint32_t size) const noexcept {
    // Fibonacci hashing: the high bits of the product spread nearby sizes.
    return static_cast<size_t>((size * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  LargeArray<uint32_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace kv
