// TChecker: decides whether one file or stream is clean, white-listed or a
// known threat, stage by stage, each stage switched on by an option bit and
// the first stage that decides ending the check.
//
// One checker serves every thread that calls the engine. It holds no lock
// while a file is read or hashed; the checked list has its own short lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/api/core.h"
#include "engine/check/cancel.h"
#include "engine/check/detect.h"
#include "engine/check/limits.h"
#include "lib/alternate_streams.h"
#include "lib/md5.h"

namespace kv {

class TDB;
class TStream;
class TPEScanner;
struct CheckJob;

// Option bits and result codes of a check: the engine's names for the
// contract that core.h publishes (the values live there only).
enum : uint32_t {
  kOptWhiteList = KV_OPT_WHITE_LIST,
  kOptMD5 = KV_OPT_MD5,
  kOptFuzzy = KV_OPT_FUZZY,
  kOptIconName = KV_OPT_ICON_NAME,
  kOptSectionLayout = KV_OPT_SECTION_LAYOUT,
  kOptDeep = KV_OPT_DEEP,
  kOptShortcut = KV_OPT_SHORTCUT,
  kOptPDF = KV_OPT_PDF,
  kOptSizeCap = KV_OPT_SIZE_CAP,
  kOptNoBrokenDetection = KV_OPT_NO_BROKEN,
  kOptLargeFuzzyLimit = KV_OPT_LARGE_FUZZY,
  kOptIgnoreCheckedList = KV_OPT_IGNORE_CHECKED,
  kOptRecordClean = KV_OPT_RECORD_CLEAN,
  kOptReportBroken = KV_OPT_REPORT_BROKEN,
  kOptArchives = KV_OPT_ARCHIVES,
  kOptStreams = KV_OPT_STREAMS,
  kOptStreamsOnly = KV_OPT_STREAMS_ONLY,
  kOptOtherContainers = KV_OPT_OTHER_CONTAINERS,
};
inline constexpr uint32_t kDefaultScanOptions = KV_OPT_DEFAULT;

enum : uint8_t {
  crChecked = KV_RESULT_CHECKED,
  crEmpty = KV_RESULT_EMPTY,
  crTooLarge = KV_RESULT_TOO_LARGE,
  crAlreadyChecked = KV_RESULT_ALREADY_CHECKED,
  crWhiteListed = KV_RESULT_WHITE_LISTED,
  crError = KV_RESULT_ERROR,
  crNotFound = KV_RESULT_NOT_FOUND,
};

struct TCheckedRec {
  TMD5Digest md5;
  int64_t size;
  TMD5Digest md5name;
};

class TChecker {
 public:
  using OnChecked = std::function<void(TChecker& sender, TDetect& detect)>;
  // Upper-case extensions with their dot (".EXE"); empty means every member.
  using FileMask = std::vector<std::string>;

  // `streams` lists a file's alternate data streams on the inspected system
  // (none on the local Linux file system).
  explicit TChecker(const TDB& db, AlternateStreamLister streams = &NoAlternateStreams);

  // `cancel` is asked between archive members and between alternate
  // streams: a stopped scan leaves a large archive at the next member.
  uint8_t Check(const std::filesystem::path& AFileName, TDetect& ADetect, uint32_t aOptions,
                const FileMask* aFileMask, const OnChecked& aOnChecked, const CancelToken& cancel = {});
  uint8_t Check(TStream& aStream, TDetect& ADetect, uint32_t aOptions, const FileMask* aFileMask,
                const OnChecked& aOnChecked, const std::string& AFileName, const CancelToken& cancel = {});

  // White lists: SWL (when asked) then WL, by halving when the digest is
  // known, else by the linear search that hashes the stream only when some
  // record has the size (the digest is then left in AMD5).
  bool IsWhiteList(int32_t ASize, TMD5Digest& AMD5, TStream* aStream, bool checkSWL) const;

  // False when a checked record has the same size and name digest.
  bool isNewFile(int32_t ASize, const TMD5Digest& AMD5FileName) const;
  // Records a checked object unless 50000 are recorded already.
  void AddCheckedList(int32_t ASize, const TMD5Digest& AMD5, const TMD5Digest& AMD5FileName);
  int CountChecked() const;

  // 0 when there is no usable executable image, 1 native subsystem, 3 PE32+,
  // else 2.
  static uint8_t GetPlatformMask(const TPEScanner* p);
  uint8_t GetPlatformMask(TStream& aStream) const;
  // The platform's name for the file: the name table's text for its mask.
  std::string GetPlatform(const std::filesystem::path& AFileName) const;

  // The bytes one container may give before it is too large (limits.h,
  // kContainerBudget); values below 1 are refused.
  int64_t ContainerBudget() const { return container_budget_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool SetContainerBudget(int64_t bytes);

  // The fuzzy level of FH (read) and of FH and SFH (write).
  int32_t FuzzyLevel() const;
  void SetFuzzyLevel(int32_t value);

 private:
  // The pipeline (checker.cpp) and its stages (stage_*.cpp, one file each).
  // A stage returns whether it decided the verdict; each asks its own
  // option bit.
  void RunStages(CheckJob& job);
  void Close(CheckJob& job);
  bool Admit(CheckJob& job) const;
  void ReadSignature(CheckJob& job) const;
  bool WhiteListStage(CheckJob& job) const;
  bool ArchiveStage(CheckJob& job);
  bool MD5Stage(CheckJob& job) const;
  bool ShortcutStage(CheckJob& job);
  bool PDFStage(CheckJob& job) const;
  // The parse the stages below read; false when no usable image came of it.
  bool ParsePE(CheckJob& job) const;
  bool AppendedArchiveStage(CheckJob& job);
  bool FuzzyStage(CheckJob& job) const;
  // The PE-based stages; each catches its own failures and counts them as no hit.
  bool GetVirusByPE(TPEScanner& scanner, const std::string& AFileName, TDetectItem& item) const;
  bool GetVirusBySeSi(TPEScanner& scanner, TDetectItem& item) const;
  bool GetVirusByDeep(TPEScanner& scanner, TDetectItem& item) const;
  void SetDetection(TDetectItem& item, const TIndexMask& mask) const;
  struct CheckedKey {
    int64_t size;
    TMD5Digest md5name;
    bool operator==(const CheckedKey&) const = default;
  };
  struct CheckedKeyHash {
    size_t operator()(const CheckedKey& k) const noexcept;
  };

  const TDB& db_;
  const AlternateStreamLister list_streams_;
  mutable std::mutex checked_mutex_;
  std::vector<TCheckedRec> FCheckedList;
  std::unordered_set<CheckedKey, CheckedKeyHash> checked_index_;
  std::atomic<int64_t> container_budget_{kContainerBudget};
};

}  // namespace kv
