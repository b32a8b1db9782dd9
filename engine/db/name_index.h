// TNameIndexTable: the names from which detection names are composed.
//
// Platform and detection-kind names are built in and never change. Type,
// analyst and family names are built in after Init() and are replaced by the
// add-on archive's "index" entry, a JSON object:
//   {"type": {"12000000": "Trojan", ...},      key >> 24 is the type byte
//    "analysts": {"00010000": ".ak", ...},     key >> 16 is the analyst byte
//    "family": {"00000001": "EICAR", ...}}     key is the family word
// Members are taken in document order; a key that repeats after the shift
// fails the entry.
//
// A public-size set names millions of families, so family names are not held
// one string each: they sit end to end in one arena, found through a table
// sorted by family word (FamilyNames), and a set of names is freed in a few
// blocks, whichever thread drops it last.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"

namespace kv {

// Family names by word, immutable once sealed. Each name is stored in the
// arena behind its length (a base-128 number, one byte below 128), so the
// table costs eight bytes a name beside the names' own bytes.
class FamilyNames {
 public:
  FamilyNames() = default;
  FamilyNames(const FamilyNames&) = delete;
  FamilyNames& operator=(const FamilyNames&) = delete;

  std::optional<std::string_view> Find(uint32_t word) const;
  size_t size() const { return words_.size(); }

  // Building: pairs in document order. Reserve() sets aside room for at
  // most that much (address space: only what is filled takes memory).
  void Reserve(size_t names, size_t name_bytes);
  void Append(uint32_t word, std::string_view name);
  // The last word appended (when size() > 0).
  uint32_t LastWord() const { return words_.back(); }
  // Orders the table by word and gives back the room not used. Returns the
  // document position of the first pair whose word an earlier pair already
  // has, or size() when every word is distinct; the table then holds only
  // the pairs before that position.
  size_t Seal();

  // A growing array of plain values in one block from malloc: reserved
  // room that was never written costs no memory, and giving the rest back
  // (realloc to a smaller size) does not copy a large block.
  template <class T>
  class Buffer {
   public:
    Buffer() = default;
    ~Buffer() { std::free(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept { Swap(o); }
    Buffer& operator=(Buffer&& o) noexcept {
      Buffer gone(std::move(*this));
      Swap(o);
      return *this;
    }
    void Swap(Buffer& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(capacity_, o.capacity_);
    }
    void Reserve(size_t n);
    void Fit();
    void PushBack(T v) {
      if (size_ == capacity_) Reserve(capacity_ < 16 ? 16 : capacity_ + capacity_ / 2);
      data_[size_++] = v;
    }
    void Append(const T* p, size_t n) {
      if (size_ + n > capacity_) Reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
      if (n) std::memcpy(data_ + size_, p, n * sizeof(T));
      size_ += n;
    }
    size_t size() const { return size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T& back() const { return data_[size_ - 1]; }

   private:
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
  };

 private:
  Buffer<uint32_t> words_;   // ascending once sealed
  Buffer<uint32_t> starts_;  // where each word's name starts in arena_
  Buffer<char> arena_;
};

class TNameIndexTable final : public TDataBaseObject {
 public:
  using Dictionary = std::unordered_map<uint32_t, std::string>;

  // One consistent set of names; a name is always composed from one of these.
  struct Names {
    Dictionary Ftype, Fanalysts;
    // Shared between sets that hold the same families, so that copying a set
    // to change its types or analysts does not copy millions of names.
    std::shared_ptr<const FamilyNames> Ffamily;
    uint8_t FInitType = 0;
    // Type and analyst names by byte, for composition without hashing.
    std::array<const std::string*, 256> type_by_byte{};
    std::array<const std::string*, 256> analyst_by_byte{};
    void Index();
  };

  TNameIndexTable();

  // Back to the built-in type, analyst and family names; InitType 0.
  void Init();
  // 0 after Init, 1 after a successful "index" load.
  uint8_t InitType() const { return names_.load()->FInitType; }
  // Describes the dictionary pair whose loading failed ("count/name/value").
  std::string ErrorMessage() const;

  // The detection name for a mask. Raises EDBError "Incorrect DetectID: ..."
  // for a detection kind of 0 or 19 to 252.
  std::string MaskToName(const TIndexMask& aMask) const;

  std::shared_ptr<const Names> CurrentNames() const { return names_.load(); }
  // Puts back a set of names taken earlier with CurrentNames().
  void RestoreNames(std::shared_ptr<const Names> names) { names_.store(std::move(names)); }

  static const char* PlatformName(uint8_t platform);  // nullptr when unknown
  static const char* DetectIdName(uint8_t detect_id);  // nullptr when unknown

 protected:
  void LoadFromStream(TStream& stream) override;
  void AdoptRecords(const TDataBaseObject& staged) override;

 private:
  std::atomic<std::shared_ptr<const Names>> names_;
  mutable std::mutex error_mutex_;
  std::string fErrorMessage;
};

}  // namespace kv
