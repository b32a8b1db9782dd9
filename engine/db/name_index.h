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
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"

namespace kv {

class TNameIndexTable final : public TDataBaseObject {
 public:
  using Dictionary = std::unordered_map<uint32_t, std::string>;

  // One consistent set of names; a name is always composed from one of these.
  struct Names {
    Dictionary Ftype, Fanalysts, Ffamily;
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
