// The white lists (option 0x1): a listed object is clean, result 4.
#include "engine/check/check_job.h"
#include "lib/report_error.h"

namespace kv {

bool TChecker::IsWhiteList(int32_t ASize, TMD5Digest& AMD5, TStream* aStream, bool checkSWL) const {
  if (ASize == 0) return false;
  try {
    // Admit leaves the digest zero for named objects above kEagerDigestLimit. The tables are then
    // given the stream as well; otherwise the size and the digest are enough.
    if (!IsZeroDigest(AMD5)) {
      if (checkSWL && db_.SWL->QuickSearch(ASize, AMD5)) return true;
      return db_.WL->QuickSearch(ASize, AMD5).has_value();
    }
    if (checkSWL && db_.SWL->Search(ASize, AMD5, aStream)) return true;
    return db_.WL->Search(ASize, AMD5, aStream).has_value();
  } catch (const std::exception& e) {
    // A lookup that raises counts as not listed, so that an error cannot make an object clean.
    TReportError::Send(e, "-IsWhiteList1");
    return false;
  }
}

bool TChecker::WhiteListStage(CheckJob& job) const {
  if (!(job.options & kOptWhiteList) || !IsWhiteList(job.size32, job.content, &job.stream, true)) return false;
  job.item.MD5 = MD5ToString(job.content);
  job.result = crWhiteListed;
  return true;
}

}  // namespace kv
