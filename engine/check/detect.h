// TDetect / TDetectItem: the result of one check. Item 0 is always present and
// is the verdict for the object checked; further items are archive members'
// results, appended in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/index_mask.h"
#include "lib/md5.h"
#include "lib/json_utils.h"

namespace kv {

enum TObjectKind : uint8_t { okClean = 0, okError = 1, okSuspicious = 2, okThreat = 3 };

struct TDetectItem {
  TObjectKind Kind = okClean;
  std::string ThreatName;  // empty when clean
  int64_t Size = -1;       // -1 when unknown
  std::string MD5;         // 32 upper-case hex digits for whitelisted and detected objects
  std::string FileName;     // for an archive member: archive path + "\" + member name
  bool Archived = false;
  bool ADStream = false;
  TIndexMask IndexMask;
  std::shared_ptr<TJsonObject> FileInfo;  // the file information record of a detection
};

class TDetect {
 public:
  TDetect() { AddNewItem(); }

  // Back to one empty item.
  void Clear() {
    List.clear();
    AddNewItem();
  }
  TDetectItem& AddNewItem() {
    List.push_back(std::make_unique<TDetectItem>());
    return *List.back();
  }
  TDetectItem& Item0() { return *List.front(); }
  const TDetectItem& Item0() const { return *List.front(); }

  // Appends an item; a non-clean item whose type is not below item 0's
  // becomes item 0's verdict.
  void Add(std::unique_ptr<TDetectItem> item);
  // Appends all of another result's items; its verdict becomes item 0's when
  // this one is still clean.
  void Add(std::unique_ptr<TDetect> detect);

  std::vector<std::unique_ptr<TDetectItem>> List;
  uint16_t ArchiveDepth = 0;
  // The content's MD5 when the check computed it (objects up to 64 KiB,
  // detections, white-listed objects); all zero when it did not.
  TMD5Digest ContentMD5{};
  // Whether detections get their file information record (FileInfo). The
  // record reads the object again (version texts, a second parse), so it is
  // built only for a caller that asks; archive members inherit the wish.
  bool WantFileInfo = false;
};

}  // namespace kv
