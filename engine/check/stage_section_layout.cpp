// Section layouts (option 0x10): the names and sizes of an image's sections
// against the layout signatures.
#include "engine/check/check_job.h"
#include "lib/report_error.h"

namespace kv {

bool TChecker::GetVirusBySeSi(TPEScanner& scanner, TDetectItem& item) const {
  try {
    if (auto rec = db_.SeSi->Search(scanner)) {
      SetDetection(item, rec->mask);  // no platform byte for layouts
      return true;
    }
  } catch (const std::exception& e) {
    TReportError::Send(e, "-GetVirusBySeSi");
  }
  return false;
}

}  // namespace kv
