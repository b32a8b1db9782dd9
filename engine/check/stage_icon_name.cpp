// Icons and version names (option 0x8): an executable's main icon (by MD5,
// then by fuzzy hash) and the MD5 of its product name and company text.
#include <optional>

#include "engine/check/check_job.h"
#include "lib/report_error.h"

namespace kv {

bool TChecker::GetVirusByPE(TPEScanner& scanner, const std::string& AFileName, TDetectItem& item) const {
  if (scanner.FileType() != ftEXE) return false;
  std::optional<TIndexMask> hit;
  try {
    scanner.CalcIcon();
    if (scanner.IconSize() > 0) {
      if (auto rec = db_.RICO->QuickSearch(scanner.IconSize(), scanner.IconMD5())) {
        hit = rec->mask;
      } else {
        TFuzzyHash icon = scanner.IconFuzzyHash();
        if (db_.FH->Icon().Find(icon) || db_.SFH->Icon().Find(icon)) hit = icon.mask;
      }
    }
  } catch (const std::exception& e) {
    TReportError::Send(e, "-GetVirusByPE1");
  }
  if (!hit && !AFileName.empty()) {
    try {
      TMD5Digest digest{};
      int32_t length = 0;
      if (scanner.GetMD5NameCompany(digest, length))
        if (auto rec = db_.NACO->QuickSearch(length, digest)) hit = rec->mask;
    } catch (const std::exception& e) {
      TReportError::Send(e, "-GetVirusByPE2");
    }
  }
  if (!hit) return false;
  hit->platform_b = GetPlatformMask(&scanner);
  SetDetection(item, *hit);
  return true;
}

}  // namespace kv
