/*
 * Sizes and fills the set's storage; SizeHash must run before Insert, whose probing ends only
 * because free slots, marked by zero, remain.
 */
#include "engine/db/size_set.h"

namespace kv {

void SizeSet::SizeHash(size_t max_distinct) {
  size_t capacity = 16;
  unsigned bits = 4;
  while (capacity < 2 * max_distinct) {
    capacity <<= 1;
    ++bits;
  }
  // For 100 sizes: 256 slots, mask 255, shift 56.
  slots_ = LargeArray<uint32_t>(capacity);
  mask_ = capacity - 1;
  shift_ = 64 - bits;
}

void SizeSet::Insert(uint32_t size) {
  if (size == 0) return;
  if (size < small_limit_) {
    bits_[size >> 6] |= uint64_t{1} << (size & 63);
    return;
  }
  for (size_t i = Slot(size);; i = (i + 1) & mask_) {
    uint32_t& v = slots_[i];
    if (v == size) return;
    if (v == 0) {
      v = size;
      return;
    }
  }
}

}  // namespace kv
