// The deep stage (option 0x20): each section's MD5 (SMD, then ASMD) and, for
// sections over 1 KiB, its fuzzy hash; then the byte patterns.
#include <optional>

#include "engine/check/check_job.h"
#include "lib/os_path.h"
#include "lib/report_error.h"

namespace kv {

bool TChecker::GetVirusByDeep(TPEScanner& scanner, TDetectItem& item) const {
  int32_t pattern = -2;  // the byte-pattern walk's answer, -2 until it returns
  try {
    const auto& sections = scanner.ExeSections();
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& s = sections[i];
      std::optional<TIndexMask> hit;
      const auto size = static_cast<int32_t>(s.ursz);
      if (auto rec = db_.SMD->QuickSearch(size, s.md5)) hit = rec->mask;
      else if (auto arec = db_.ASMD->QuickSearch(size, s.md5)) hit = arec->mask;
      else if (s.rsz > 1024 && s.fh.block != 0) {
        TFuzzyHash q = s.fh;
        if (db_.FH->Section().Find(q) || db_.SFH->Section().Find(q)) hit = q.mask;
      }
      if (hit) {
        hit->sindex_w = static_cast<uint16_t>(i + 1);
        hit->platform_b = GetPlatformMask(&scanner);
        SetDetection(item, *hit);
        return true;
      }
    }
    // Byte patterns: any matching record is a hit, the first one included,
    // so that no record can hide the ones after it.
    TIndexMask mask;
    pattern = ScanPatterns(*db_.AVS, scanner, &mask);
    if (pattern >= 0) {
      mask.platform_b = GetPlatformMask(&scanner);
      SetDetection(item, mask);
      return true;
    }
  } catch (const std::exception& e) {
    std::string file = scanner.FileName().empty() ? "undef" : PathUtf8(scanner.FileName());
    TReportError::Send(e, "-GetVirusByDeep:" + std::to_string(pattern) + ":" + file);
  }
  return false;
}

}  // namespace kv
