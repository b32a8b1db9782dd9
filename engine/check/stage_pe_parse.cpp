// The PE parse that the remaining stages read, and broken executables
// (option 0x4000). With no table that those stages consult, no broken
// executables to report and no appended archive to look for, no stage can
// decide: the parse is skipped (the verdict is the same).
#include "engine/check/check_job.h"

namespace kv {

bool TChecker::ParsePE(CheckJob& job) const {
  job.tables = std::make_unique<PeTables>(db_);
  const bool report_broken = job.options & kOptReportBroken;
  const bool executable = (job.signature & 0xFFFF) == 0x5A4D;  // "MZ"
  const bool appended_archive = job.may_open_archive && executable;
  if (!job.tables->Any() && !report_broken && !appended_archive) return false;
  TCtx& ctx = job.ctx;
  ctx.Fuzzy_limit = job.fuzzy_limit;
  ctx.Options = 0;
  // Digests that no loaded table can match are not computed. A detection's
  // file information record then parses the image afresh.
  ctx.Skip = job.tables->Skip(job.options);
  job.lean_scanner = ctx.Skip != 0;
  // No stage reads past a section's head once the digests are taken.
  ctx.Skip |= kKeepSectionHeads;
  if (executable && !(job.options & kOptNoBrokenDetection)) ctx.Options |= kCtxDetectBroken;
  job.scanner = std::make_unique<TPEScanner>(job.stream);
  job.scanner->SetFileSize(job.size);
  if (!IsZeroDigest(job.content)) job.scanner->SetFileMD5(job.content);
  const int executed = job.scanner->Execute(&ctx);
  if (executed == kExecuteNoAlignment) return false;
  if (job.scanner->isError()) {
    if (report_broken && executed == kExecuteBroken) {
      job.item.ThreatName = db_.IndexMaskToName(ctx.Mask) + " (" + job.scanner->MsgError() + ")";
      job.item.IndexMask = ctx.Mask;
      job.item.Kind = okSuspicious;
    }
    return false;
  }
  return true;
}

}  // namespace kv
