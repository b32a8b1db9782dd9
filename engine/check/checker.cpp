#include "engine/check/checker.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "engine/check/check_job.h"
#include "engine/db/database.h"
#include "lib/errors.h"
#include "lib/file_info.h"
#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/long_path.h"
#include "lib/os_path.h"
#include "lib/pe_scanner.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {

size_t TChecker::CheckedKeyHash::operator()(const CheckedKey& k) const noexcept {
  uint64_t h;
  std::memcpy(&h, k.md5name.data(), sizeof h);
  return static_cast<size_t>(h ^ static_cast<uint64_t>(k.size) * 0x9E3779B97F4A7C15ull);
}

TChecker::TChecker(const TDB& db, AlternateStreamLister streams)
    : db_(db), list_streams_(streams ? streams : &NoAlternateStreams) {}

bool TChecker::isNewFile(int32_t ASize, const TMD5Digest& AMD5FileName) const {
  std::lock_guard lock(checked_mutex_);
  return !checked_index_.contains(CheckedKey{ASize, AMD5FileName});
}

void TChecker::AddCheckedList(int32_t ASize, const TMD5Digest& AMD5,
                              const TMD5Digest& AMD5FileName) {
  std::lock_guard lock(checked_mutex_);
  if (static_cast<int>(FCheckedList.size()) >= kCheckedListLimit) return;
  FCheckedList.push_back({AMD5, ASize, AMD5FileName});
  checked_index_.insert(CheckedKey{ASize, AMD5FileName});
}

int TChecker::CountChecked() const {
  std::lock_guard lock(checked_mutex_);
  return static_cast<int>(FCheckedList.size());
}

bool TChecker::SetContainerBudget(int64_t bytes) {
  if (bytes < 1) return false;
  container_budget_.store(bytes, std::memory_order_relaxed);
  return true;
}

int32_t TChecker::FuzzyLevel() const { return db_.FH->FuzzyLevel(); }

void TChecker::SetFuzzyLevel(int32_t value) {
  db_.FH->SetFuzzyLevel(value);
  db_.SFH->SetFuzzyLevel(value);
}

void TChecker::SetDetection(TDetectItem& item, const TIndexMask& mask) const {
  item.ThreatName = db_.IndexMaskToName(mask);
  item.IndexMask = mask;
}

uint8_t TChecker::GetPlatformMask(const TPEScanner* p) {
  if (!p || p->isError()) return 0;
  if (p->IsPEPlus()) return 3;
  return p->SubSystem() == 1 ? 1 : 2;
}

uint8_t TChecker::GetPlatformMask(TStream& aStream) const {
  // A fuzzy limit of 1 keeps the parser from hashing anything.
  TPEScanner scanner(aStream);
  TCtx ctx;
  ctx.Fuzzy_limit = 1;
  ctx.Options = 0;
  scanner.Execute(&ctx);
  return GetPlatformMask(&scanner);
}

std::string TChecker::GetPlatform(const std::filesystem::path& AFileName) const {
  TFileStreamReadOnly stream(AFileName);
  uint8_t mask = GetPlatformMask(stream);
  if (const char* name = TNameIndexTable::PlatformName(mask)) return name;
  if (const char* name = TNameIndexTable::PlatformName(0)) return name;
  return "Up";
}

// The stages in their order; the first that decides ends the check. Each
// stage asks its own option bit and lives in a file of its own (stage_*.cpp).
void TChecker::RunStages(CheckJob& job) {
  if (Admit(job)) return;  // unreadable, empty, over the cap, already checked
  if (WhiteListStage(job)) return;
  ReadSignature(job);
  if (ArchiveStage(job)) return;
  if (MD5Stage(job)) return;
  if (ShortcutStage(job)) return;
  if (PDFStage(job)) return;
  // The stages below read one parse of the image.
  if (!ParsePE(job)) return;  // no usable image (a broken one may be reported)
  if (AppendedArchiveStage(job)) return;
  const PeTables& tables = *job.tables;
  if (((job.options & kOptIconName) && tables.icon_name && GetVirusByPE(*job.scanner, job.file_name, job.item)) ||
      ((job.options & kOptSectionLayout) && tables.layouts && GetVirusBySeSi(*job.scanner, job.item)) ||
      ((job.options & kOptDeep) && GetVirusByDeep(*job.scanner, job.item))) {
    job.item.Kind = okThreat;
    return;
  }
  FuzzyStage(job);
  // No stage decided: the object is clean.
}

// After the verdict: a detection gets the object's digest (and, when the
// caller asked for it, its file information record); a clean object is
// recorded in the checked list when asked.
void TChecker::Close(CheckJob& job) {
  if (job.item.Kind != okClean) {
    if (IsZeroDigest(job.content)) job.content = job.scanner ? job.scanner->FileMD5() : MD5OfStream(job.stream);
    job.item.MD5 = MD5ToString(job.content);
    if (job.detect.WantFileInfo) {
      if (!job.item.FileInfo) job.item.FileInfo = std::make_shared<TJsonObject>();
      TFileInfo::CollectFileVersion(job.stream, *job.item.FileInfo);
      TFileInfo::CollectFileInfo(job.stream, *job.item.FileInfo, job.fuzzy_limit,
                                 job.lean_scanner ? nullptr : job.scanner.get(), false);
    }
  } else if (job.result != crAlreadyChecked && (job.options & kOptRecordClean)) {
    AddCheckedList(job.size32, job.content, job.name_digest);
  }
}

uint8_t TChecker::Check(TStream& aStream, TDetect& ADetect, uint32_t aOptions,
                        const FileMask* aFileMask, const OnChecked& aOnChecked,
                        const std::string& AFileName, const CancelToken& cancel) {
  ADetect.Clear();
  CheckJob job(aStream, ADetect, aOptions, AFileName, aFileMask, aOnChecked, cancel);
  job.fuzzy_limit = (aOptions & kOptLargeFuzzyLimit) ? kLargeFuzzyLimit : kDefaultFuzzyLimit;
  try {
    RunStages(job);
    Close(job);
  } catch (const std::exception& e) {
    try {
      Close(job);
    } catch (...) {
    }
    const int err = GetLastSystemError();
    if (!IsQuietSystemError(err)) {
      std::string note;
      if (err == kErrorInvalidName) note = "-Check2:" + TFileUtils::GetIncorrectFileNameChars(AFileName);
      else if (dynamic_cast<const std::out_of_range*>(&e))
        note = "-Check2:" + std::to_string(ADetect.List.size()) + ":" + std::to_string(job.result) +
               ":" + AFileName;
      else if (dynamic_cast<const EFOpenError*>(&e)) note = "-Check2";
      else note = "-Check2:" + job.item.MD5 + ":" + std::to_string(job.item.Size) + ":" + AFileName;
      TReportError::Send(e, note);
    }
    job.item.ThreatName.clear();
    job.item.Kind = okClean;
    job.result = crError;
  }
  ADetect.ContentMD5 = job.content;
  if (aOnChecked) aOnChecked(*this, ADetect);
  return job.result;
}

uint8_t TChecker::Check(const std::filesystem::path& AFileName, TDetect& ADetect,
                        uint32_t aOptions, const FileMask* aFileMask,
                        const OnChecked& aOnChecked, const CancelToken& cancel) {
  ADetect.Clear();
  ADetect.Item0().Size = -1;
  uint8_t result = crError;
  const std::string name = PathUtf8(AFileName);
  try {
    // Only regular files are read: a FIFO or a device would block or never
    // end. The path may be longer than PATH_MAX (StatPath reaches it).
    struct stat st {};
    const bool reached = StatPath(AFileName, st);
    const int stat_errno = reached ? 0 : errno;
    const bool is_file = reached && S_ISREG(st.st_mode);
    const bool is_dir = reached && S_ISDIR(st.st_mode);
    if (is_file || ((aOptions & kOptStreams) && is_dir)) {
      if (!(aOptions & kOptStreamsOnly)) {
        if (is_file) {
          TFileStreamReadOnly stream(AFileName);
          // A file of modest size is read once, and every stage works on
          // that copy; larger files are read by the stages that need them.
          const int64_t file_size = stream.Size();
          if (file_size > 0 && file_size <= kWholeReadLimit) {
            std::vector<uint8_t> bytes(static_cast<size_t>(file_size));
            // A file that shrank meanwhile is checked as it now is.
            bytes.resize(stream.ReadFully(bytes.data(), bytes.size()));
            TMemoryStream copy(std::move(bytes));
            result = Check(copy, ADetect, aOptions, aFileMask, aOnChecked, name, cancel);
          } else {
            result = Check(stream, ADetect, aOptions, aFileMask, aOnChecked, name, cancel);
          }
        } else {
          // A folder's main stream has no content (asked for its streams).
          TMemoryStream empty;
          result = Check(empty, ADetect, aOptions, aFileMask, aOnChecked, name, cancel);
        }
      }
      // Each alternate stream is checked on its own and reported through the
      // event only. The name list belongs to this call, so concurrent checks
      // never share it.
      std::vector<std::string> streams;
      if ((aOptions & kOptStreams) && list_streams_(AFileName, &streams)) {
        for (const std::string& stream_name : streams) {
          if (cancel.Cancelled()) break;
          const std::string full = name + stream_name;
          TFileStreamReadOnly stream{std::filesystem::path(full)};
          TDetect detect;
          result = Check(stream, detect, aOptions, nullptr, nullptr, full, cancel);
          detect.Item0().ADStream = true;
          if (aOnChecked) aOnChecked(*this, detect);
        }
      }
    } else {
      SetLastSystemError(stat_errno ? SystemErrorFromErrno(stat_errno) : kErrorFileNotFound);
      result = crError;
    }
  } catch (const std::exception& e) {
    const int err = GetLastSystemError();
    if (!IsQuietSystemError(err)) {
      std::string note;
      if (err == kErrorInvalidName) note = TFileUtils::GetIncorrectFileNameChars(name);
      else if (dynamic_cast<const EFOpenError*>(&e)) note = "-Check1";
      else note = ADetect.Item0().MD5 + ":" + std::to_string(ADetect.Item0().Size) + ":" + name;
      TReportError::Send(e, note);
    }
    ADetect.Item0().ThreatName.clear();
    ADetect.Item0().Kind = okClean;
    result = crError;
  }
  if (ADetect.Item0().Size == -1) {
    struct stat st {};
    ADetect.Item0().Size = StatPath(AFileName, st) && S_ISREG(st.st_mode) ? st.st_size : -1;
  }
  return result;
}

}  // namespace kv
