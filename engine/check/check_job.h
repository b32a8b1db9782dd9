// CheckJob: what the stages of one check share while it runs. It belongs to
// the call (one checker serves every thread), and nothing in it outlives the
// check. Private to engine/check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "lib/md5.h"
#include "lib/pe_scanner.h"

namespace kv {

// Which of the tables the PE stages consult hold records at the start of a
// check. Work that no table can use is left out: the parse itself, digests,
// section data, icons and version texts.
struct PeTables {
  explicit PeTables(const TDB& db)
      : icon_name(db.RICO->Count() || db.NACO->Count() || db.FH->Icon().Count() || db.SFH->Icon().Count()),
        layouts(db.SeSi->Count() != 0),
        section_md5(db.SMD->Count() || db.ASMD->Count()),
        section_fuzzy(db.FH->Section().Count() || db.SFH->Section().Count()),
        patterns(db.AVS->Count() != 0),
        section_patterns(db.AVS->HasSectionPatterns()),
        file_fuzzy(db.FH->General().Count() || db.SFH->General().Count()) {}

  bool Any() const { return icon_name || layouts || section_md5 || section_fuzzy || patterns || file_fuzzy; }

  // The parse options for what the enabled stages can use.
  uint32_t Skip(uint32_t options) const {
    const bool deep = options & kOptDeep;
    uint32_t skip = 0;
    if (!deep || !section_md5) skip |= kSkipSectionMD5;
    if (!deep || !section_fuzzy) skip |= kSkipSectionFuzzy;
    if (!(options & kOptFuzzy) || !file_fuzzy) skip |= kSkipFileFuzzy;
    if ((skip & kSkipSectionMD5) && (skip & kSkipSectionFuzzy))
      skip |= deep && section_patterns ? kSectionHeadOnly : kSkipSectionData;
    return skip;
  }

  bool icon_name, layouts, section_md5, section_fuzzy, patterns, section_patterns, file_fuzzy;
};

struct CheckJob {
  CheckJob(TStream& stream_in, TDetect& detect_in, uint32_t options_in, const std::string& file_name_in,
           const TChecker::FileMask* file_mask_in, const TChecker::OnChecked& on_checked_in,
           const CancelToken& cancel_in)
      : stream(stream_in), detect(detect_in), item(detect_in.Item0()), options(options_in),
        file_name(file_name_in), file_mask(file_mask_in), on_checked(on_checked_in), cancel(cancel_in) {}

  // What was asked.
  TStream& stream;
  TDetect& detect;
  TDetectItem& item;  // detect.Item0(): the verdict
  uint32_t options;
  const std::string& file_name;
  const TChecker::FileMask* file_mask;
  const TChecker::OnChecked& on_checked;
  const CancelToken& cancel;

  // What the stages learnt, in the order they learn it.
  uint8_t result = crChecked;
  int64_t size = -1;
  int32_t size32 = 0;
  TMD5Digest name_digest{};
  TMD5Digest content{};  // all zero until computed
  uint32_t signature = 0;  // the first four bytes, little-endian
  bool may_open_archive = false;
  int32_t fuzzy_limit = kDefaultFuzzyLimit;
  std::unique_ptr<PeTables> tables;     // from the parse stage on
  TCtx ctx;                             // the parse's context
  std::unique_ptr<TPEScanner> scanner;  // the parsed image
  bool lean_scanner = false;            // parsed without some digests
};

}  // namespace kv
