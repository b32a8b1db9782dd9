// LargeArray<T>: a fixed-size, zero-filled array for the engine's big tables.
//
// Arrays of a megabyte or more are mapped directly and marked for transparent
// huge pages: filling a 32 MiB table then costs a few dozen page faults
// instead of eight thousand, and no separate zeroing pass (fresh mappings
// are already zero). Smaller arrays come from calloc. T must be trivially
// copyable and valid as all-zero bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace kv {

void* AllocateZeroed(size_t bytes, bool& mapped);
void ReleaseZeroed(void* p, size_t bytes, bool mapped) noexcept;

template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() = default;
  explicit LargeArray(size_t n) : size_(n) {
    if (n) data_ = static_cast<T*>(AllocateZeroed(n * sizeof(T), mapped_));
  }
  ~LargeArray() { ReleaseZeroed(data_, size_ * sizeof(T), mapped_); }
  LargeArray(LargeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(o.mapped_) {}
  LargeArray& operator=(LargeArray&& o) noexcept {
    if (this != &o) {
      ReleaseZeroed(data_, size_ * sizeof(T), mapped_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = o.mapped_;
    }
    return *this;
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;

  static LargeArray CopyOf(std::span<const T> items) {
    LargeArray a(items.size());
    if (!items.empty()) std::memcpy(static_cast<void*>(a.data_), items.data(), items.size_bytes());
    return a;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace kv
