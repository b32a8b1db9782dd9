/*
 * Finds records by size and MD5 digest in an immutable snapshot. Loading and assigning share one
 * publishing step, which stamps the identifier byte, checks the order and gathers the sizes before
 * swapping the new snapshot in. A search takes the snapshot once and stays on it, so a concurrent
 * reload cannot change the records under it.
 */
#include "engine/db/md5_signature.h"

#include <cstring>

#include "lib/stream.h"

namespace kv {
namespace {
// Searches dereference the snapshot without a null test, so the constructor and ClearItems both
// store this shared empty one.
const std::shared_ptr<const TMD5Signature::Snapshot>& EmptySnapshot() {
  static const auto empty = std::make_shared<const TMD5Signature::Snapshot>();
  return empty;
}
}  // namespace

TMD5Signature::TMD5Signature(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  snapshot_.store(EmptySnapshot());
}

int TMD5Signature::Compare(const TMD5Digest& n1, const TMD5Digest& n2, int32_t sz1,
                           int32_t sz2) noexcept {
  // The digest's last byte is left out, so digests differing only there compare equal when the
  // sizes match.
  int c = std::memcmp(n1.data(), n2.data(), 15);
  if (c > 0) return 1;
  if (c < 0) return -1;
  if (sz1 > sz2) return 1;
  if (sz1 < sz2) return -1;
  return 0;
}

std::optional<TMD5Rec> TMD5Signature::QuickSearch(int32_t ASize, const TMD5Digest& AMD5) const {
  if (ASize == 0) return std::nullopt;
  auto snap = snapshot_.load();
  const auto& recs = snap->FArrSign;
  // The exact halving sequence is kept: with records that compare equal, it
  // decides which one is found.
  int64_t low = 0, high = static_cast<int64_t>(recs.size()) - 1;
  while (high >= low) {
    int64_t mid = (low + high) / 2;
    const TMD5Rec& r = recs[static_cast<size_t>(mid)];
    int c = Compare(AMD5, r.md5, ASize, static_cast<int32_t>(r.size));
    // Records run from largest to smallest, so a greater key lies at a lower index.
    if (c == 1) high = mid - 1;
    else if (c == -1) low = mid + 1;
    else return r;
  }
  return std::nullopt;
}

bool TMD5Signature::IsEqual(const TMD5Rec& ASign, int32_t ASize, TMD5Digest& AMD5,
                            TStream* aStream) {
  if (ASign.size != static_cast<uint32_t>(ASize)) return false;
  // An all-zero digest means not yet computed. The result goes back to the caller, so later calls
  // need not hash the stream again.
  if (IsZeroDigest(AMD5) && aStream) AMD5 = MD5OfStream(*aStream);
  return ASign.md5 == AMD5;
}

std::optional<TMD5Rec> TMD5Signature::Search(int32_t ASize, TMD5Digest& AMD5,
                                             TStream* aStream) const {
  if (ASize == 0) return std::nullopt;
  auto snap = snapshot_.load();
  const auto& recs = snap->FArrSign;
  // No record of this size: nothing to hash, nothing to walk.
  if (!snap->sizes.Contains(static_cast<uint32_t>(ASize))) return std::nullopt;
  if (IsZeroDigest(AMD5) && aStream) AMD5 = MD5OfStream(*aStream);
  if (!snap->descending) {
    for (const TMD5Rec& r : recs)
      if (r.size == static_cast<uint32_t>(ASize) && r.md5 == AMD5) return r;
    return std::nullopt;
  }
  // In the producer's order every record that matches lies in the run that
  // compares equal to the key; the first of them in that run is the first in
  // the table.
  size_t lo = 0, hi = recs.size();
  // Finds the first record not greater than the key: with equal digests, sizes 30, 20, 20, 10 and
  // key size 20, lo ends at 1.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const TMD5Rec& r = recs[mid];
    if (Compare(r.md5, AMD5, static_cast<int32_t>(r.size), ASize) > 0) lo = mid + 1;
    else hi = mid;
  }
  for (size_t i = lo; i < recs.size(); ++i) {
    const TMD5Rec& r = recs[i];
    if (Compare(r.md5, AMD5, static_cast<int32_t>(r.size), ASize) != 0) break;
    // Neighbours in the run may differ in the last byte, so the full digest decides.
    if (r.md5 == AMD5) return r;
  }
  return std::nullopt;
}

void TMD5Signature::Publish(LargeArray<TMD5Rec> records) {
  auto snap = std::make_shared<Snapshot>();
  const uint8_t id = DetectID_MASK();
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    TMD5Rec& r = records[i];
    r.mask.detectID_b = id;
    if (i > 0 && snap->descending) {
      const TMD5Rec& p = records[i - 1];
      // One ascending pair is enough to make Search walk the whole table; equal neighbours keep
      // the order.
      if (Compare(p.md5, r.md5, static_cast<int32_t>(p.size), static_cast<int32_t>(r.size)) < 0)
        snap->descending = false;
    }
  }
  struct SizeView {
    const LargeArray<TMD5Rec>& recs;
    size_t size() const { return recs.size(); }
    uint32_t operator[](size_t i) const { return recs[i].size; }
  };
  // Must come before the move below, because the view reads the sizes from records.
  snap->sizes = SizeSet::Of(SizeView{records});
  snap->FArrSign = std::move(records);
  snapshot_.store(std::move(snap));
  FCount.store(static_cast<int32_t>(n), std::memory_order_relaxed);
}

void TMD5Signature::LoadFromStream(TStream& stream) {
  stream.Seek(0);
  const int64_t size = stream.Size();
  // A partial record at the end is dropped: 100 bytes give 3 records.
  const size_t n = size > 0 ? static_cast<size_t>(size / 32) : 0;
  LargeArray<TMD5Rec> records(n);
  if (n) stream.ReadBuffer(records.data(), n * sizeof(TMD5Rec));
  Publish(std::move(records));
}

void TMD5Signature::Assign(std::vector<TMD5Rec> records) {
  Publish(LargeArray<TMD5Rec>::CopyOf(records));
}

void TMD5Signature::ClearItems() {
  snapshot_.store(EmptySnapshot());
  TDataBaseObject::ClearItems();
}

int32_t TMD5Signature::GetCount() const {
  return static_cast<int32_t>(snapshot_.load()->FArrSign.size());
}

}  // namespace kv
