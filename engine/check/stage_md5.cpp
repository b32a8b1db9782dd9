// Whole-file MD5 tables (option 0x2): the add-on's AMD, then the main MD.
#include "engine/check/check_job.h"

namespace kv {

bool TChecker::MD5Stage(CheckJob& job) const {
  if (!(job.options & kOptMD5)) return false;
  const bool known = !IsZeroDigest(job.content);
  for (const TMD5Signature* table : {db_.AMD.get(), db_.MD.get()}) {
    auto hit = known ? table->QuickSearch(job.size32, job.content)
                     : table->Search(job.size32, job.content, &job.stream);
    if (hit) {
      hit->mask.platform_b = GetPlatformMask(job.stream);
      job.item.ThreatName = db_.IndexMaskToName(hit->mask);
      job.item.IndexMask = hit->mask;
      job.item.Kind = okThreat;
      return true;
    }
  }
  return false;
}

}  // namespace kv
