// The whole-file fuzzy hash (option 0x4), for objects below the fuzzy limit:
// FH's general list, then SFH's.
#include "engine/check/check_job.h"

namespace kv {

bool TChecker::FuzzyStage(CheckJob& job) const {
  if (!(job.options & kOptFuzzy) || job.size >= job.ctx.Fuzzy_limit) return false;
  TFuzzyHash query = job.scanner->FileFuzzyHash();
  if (!db_.FH->General().Find(query) && !db_.SFH->General().Find(query)) return false;
  query.mask.platform_b = GetPlatformMask(job.scanner.get());
  SetDetection(job.item, query.mask);
  job.item.Kind = okThreat;
  return true;
}

}  // namespace kv
