// TMD5Signature: a table of (MD5 digest, size, detection identifier) records:
// whole-file signatures, section signatures, icon and version-name signatures
// and the white lists.
//
// Entry format: 32-byte TMD5Rec records end to end, nothing else; a remainder
// of fewer than 32 bytes is ignored. The producer writes the records in
// descending order of Compare(); QuickSearch (halving) depends on that order,
// Search does not.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "engine/db/db_object.h"
#include "lib/index_mask.h"
#include "engine/db/size_set.h"
#include "lib/large_array.h"
#include "lib/md5.h"

namespace kv {

#pragma pack(push, 1)
struct TMD5Rec {
  TMD5Digest md5;
  uint32_t size;
  TIndexMask mask;  // its detectID_b is byte 28 of the record
};
#pragma pack(pop)
static_assert(sizeof(TMD5Rec) == 32);

class TMD5Signature final : public TDataBaseObject {
 public:
  // The records as loaded, with the lookup aids built beside them.
  struct Snapshot {
    LargeArray<TMD5Rec> FArrSign;
    SizeSet sizes;           // sizes present, for constant-time rejection
    bool descending = true;   // records in the producer's order (Compare >= 0 pairwise)
  };

  explicit TMD5Signature(uint8_t detect_id_mask);

  // Three-way comparison over the first 15 digest bytes (unsigned), then the
  // sizes as signed numbers. The sixteenth byte takes no part.
  static int Compare(const TMD5Digest& n1, const TMD5Digest& n2, int32_t sz1, int32_t sz2) noexcept;

  // Search by halving for a known digest. Size 0 finds nothing. Found records
  // are handed out as copies, so a caller may stamp them without affecting
  // other callers.
  std::optional<TMD5Rec> QuickSearch(int32_t ASize, const TMD5Digest& AMD5) const;

  // The first record in table order whose size is ASize and whose 16 digest
  // bytes equal AMD5. When AMD5 is all zero and some record has the size, the
  // digest of `aStream` (when given) is computed into AMD5 first; otherwise
  // AMD5 is left as it was. Size 0 finds nothing.
  std::optional<TMD5Rec> Search(int32_t ASize, TMD5Digest& AMD5, TStream* aStream) const;

  // Does the record match the size and digest, hashing the stream on demand.
  static bool IsEqual(const TMD5Rec& ASign, int32_t ASize, TMD5Digest& AMD5, TStream* aStream);

  // Replaces the records directly (tests, tools); stamps detectID_b like a load.
  void Assign(std::vector<TMD5Rec> records);
  std::shared_ptr<const Snapshot> Records() const { return snapshot_.load(); }

 protected:
  void LoadFromStream(TStream& stream) override;
  void ClearItems() override;
  int32_t GetCount() const override;
  void AdoptRecords(const TDataBaseObject& staged) override {
    snapshot_.store(static_cast<const TMD5Signature&>(staged).snapshot_.load());
  }

 private:
  void Publish(LargeArray<TMD5Rec> records);

  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace kv
