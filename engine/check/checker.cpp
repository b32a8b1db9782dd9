#include "engine/check/checker.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "engine/check/archive_checker.h"
#include "engine/check/pdf_checker.h"
#include "engine/db/database.h"
#include "lib/alternate_streams.h"
#include "lib/errors.h"
#include "lib/file_info.h"
#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/long_path.h"
#include "lib/pe_scanner.h"
#include "lib/report_error.h"
#include "lib/shell_link.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {
namespace {

// Content digests of objects up to this size are computed at once; larger
// objects are hashed only when a table holds a record of their size or when
// a detection is reported.
constexpr int64_t kEagerDigestLimit = 65535;
constexpr int kCheckedListLimit = 50000;
constexpr uint32_t kShellLinkSignature = 0x0000004C;
constexpr int kMaxShortcutDepth = 4;
// Files up to this size are read into memory once for all stages.
constexpr int64_t kWholeReadLimit = 4 << 20;

constexpr uint32_t kZipLocalHeader = 0x04034B50;  // "PK" 3 4
constexpr uint32_t kPdfSignature = 0x46445025;    // "%PDF"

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

}  // namespace

size_t TChecker::CheckedKeyHash::operator()(const CheckedKey& k) const noexcept {
  uint64_t h;
  std::memcpy(&h, k.md5name.data(), sizeof h);
  return static_cast<size_t>(h ^ static_cast<uint64_t>(k.size) * 0x9E3779B97F4A7C15ull);
}

TChecker::TChecker(const TDB& db, AlternateStreamLister streams)
    : db_(db), list_streams_(streams ? streams : &NoAlternateStreams) {}

bool TChecker::IsWhiteList(int32_t ASize, TMD5Digest& AMD5, TStream* aStream,
                           bool checkSWL) const {
  if (ASize == 0) return false;
  try {
    if (!IsZeroDigest(AMD5)) {
      if (checkSWL && db_.SWL->QuickSearch(ASize, AMD5)) return true;
      return db_.WL->QuickSearch(ASize, AMD5).has_value();
    }
    if (checkSWL && db_.SWL->Search(ASize, AMD5, aStream)) return true;
    return db_.WL->Search(ASize, AMD5, aStream).has_value();
  } catch (const std::exception& e) {
    TReportError::Send(e, "-IsWhiteList1");
    return false;
  }
}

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

int32_t TChecker::FuzzyLevel() const { return db_.FH->FuzzyLevel(); }

void TChecker::SetFuzzyLevel(int32_t value) {
  db_.FH->SetFuzzyLevel(value);
  db_.SFH->SetFuzzyLevel(value);
}

void TChecker::SetDetection(TDetectItem& item, const TIndexMask& mask) const {
  item._ThreatName = db_.IndexMaskToName(mask);
  item.IndexMask = mask;
}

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
    std::string file = scanner.FileName().empty() ? "undef" : scanner.FileName().string();
    TReportError::Send(e, "-GetVirusByDeep:" + std::to_string(pattern) + ":" + file);
  }
  return false;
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

uint8_t TChecker::Check(TStream& aStream, TDetect& ADetect, uint32_t aOptions,
                        const FileMask* aFileMask, const OnChecked& aOnChecked,
                        const std::string& AFileName, const TCancelToken& cancel) {
  ADetect.Clear();
  TDetectItem& item = ADetect.Item0();
  uint8_t result = crChecked;
  TMD5Digest content{};
  TMD5Digest name_digest{};
  int64_t size = -1;

  std::unique_ptr<TPEScanner> scanner;
  bool lean_scanner = false;  // parsed without some digests
  int32_t fuzzy_limit = (aOptions & kOptLargeFuzzyLimit) ? 1048576 : kDefaultFuzzyLimit;
  auto closing = [&] {
    if (item._Kind != okClean) {
      if (IsZeroDigest(content)) content = scanner ? scanner->FileMD5() : MD5OfStream(aStream);
      item._MD5 = MD5ToString(content);
      if (!item.FileInfo) item.FileInfo = std::make_shared<TJsonObject>();
      TFileInfo::CollectFileVersion(aStream, *item.FileInfo);
      TFileInfo::CollectFileInfo(aStream, *item.FileInfo, fuzzy_limit, lean_scanner ? nullptr : scanner.get(),
                                 false);
    } else if (result != crAlreadyChecked && (aOptions & kOptRecordClean)) {
      AddCheckedList(static_cast<int32_t>(size), content, name_digest);
    }
  };

  try {
    size = aStream.Size();
    item._Size = size;
    item.FileName = AFileName;
    const auto size32 = static_cast<int32_t>(size);

    [&] {
      if (size == -1) {
        int err = GetLastSystemError();
        result = (err == kErrorFileNotFound || err == kErrorPathNotFound) ? crNotFound : crError;
        return;
      }
      if (size == 0) {
        result = crEmpty;
        return;
      }
      if ((aOptions & kOptSizeCap) && size > kSizeCapBytes) {
        result = crTooLarge;
        return;
      }

      name_digest = AFileName.empty() ? MD5OfStream(aStream) : MD5OfString(LowerAscii(AFileName));
      if (!(aOptions & kOptIgnoreCheckedList) && !isNewFile(size32, name_digest)) {
        result = crAlreadyChecked;
        return;
      }

      if (AFileName.empty()) content = name_digest;
      else if (size <= kEagerDigestLimit) content = MD5OfStream(aStream);

      if ((aOptions & kOptWhiteList) && IsWhiteList(size32, content, &aStream, true)) {
        item._MD5 = MD5ToString(content);
        result = crWhiteListed;
        return;
      }

      // The first four bytes, little-endian: what kind of object this is.
      uint32_t signature = 0;
      if (size >= 4) {
        aStream.Seek(0);
        aStream.ReadBuffer(&signature, 4);
      }

      // Archives: named objects up to the archive size limit, top level only
      // (members are checked through this pipeline and not opened again).
      // Java and Android packages are ZIP files that are checked as files.
      const bool may_open_archive = (aOptions & kOptArchives) && !AFileName.empty() &&
                                    size <= kArchiveSizeLimit && ADetect.ArchiveDepth == 0;
      if (may_open_archive) {
        const std::string ext = UpperFileExtension(AFileName);
        const bool package = signature == kZipLocalHeader && (ext == ".JAR" || ext == ".APK");
        if (!package) {
          const uint8_t r = TArchiveChecker::CheckArchive(*this, aStream, ADetect, aOptions, AFileName, aFileMask,
                                                          signature, kArchiveSizeLimit, 0, aOnChecked, cancel);
          if (r != crNotAnArchive) {
            result = r;
            return;
          }
        }
      }

      if (aOptions & kOptMD5) {
        const bool known = !IsZeroDigest(content);
        for (const TMD5Signature* table : {db_.AMD.get(), db_.MD.get()}) {
          auto hit = known ? table->QuickSearch(size32, content)
                           : table->Search(size32, content, &aStream);
          if (hit) {
            hit->mask.platform_b = GetPlatformMask(aStream);
            item._ThreatName = db_.IndexMaskToName(hit->mask);
            item.IndexMask = hit->mask;
            item._Kind = okThreat;
            return;
          }
        }
      }
      // A shell link: the verdict is its target's, checked by path. The
      // stage decides even without a target. Links to links are followed to
      // a small depth only, so that a link to itself cannot recurse forever.
      if ((aOptions & kOptShortcut) && !AFileName.empty() && signature == kShellLinkSignature) {
        thread_local int depth = 0;
        if (depth < kMaxShortcutDepth) {
          const std::string target = GetLinkPath(AFileName);
          std::error_code ec;
          if (!target.empty() && std::filesystem::is_regular_file(target, ec)) {
            ++depth;
            TDetect nested;
            try {
              Check(std::filesystem::path(target), nested, aOptions & ~kOptArchives, nullptr, nullptr, cancel);
            } catch (...) {
              --depth;
              throw;
            }
            --depth;
            item._ThreatName = nested.Item0()._ThreatName;
            item.IndexMask = nested.Item0().IndexMask;
            item._Kind = nested.Item0()._Kind;
          }
        }
        return;
      }
      // A PDF: its script fragments decide. The checker reads the object's
      // own bytes, so a PDF inside an archive is scanned as well.
      if ((aOptions & kOptPDF) && !AFileName.empty() && signature == kPdfSignature) {
        if (size <= kPdfSizeLimit) {
          TPDFChecker pdf(aStream);
          pdf.Run();
          if (pdf.Infected()) {
            item._ThreatName = "PDF.Exploit.JS";
            item._Kind = okThreat;
          }
        }
        return;
      }
      // The PE parser and the stages that read what it parsed. With no table
      // that these stages consult, no broken executables to report and no
      // appended archive to look for, no stage can decide: the parse is
      // skipped (the verdict is the same).
      const PeTables tables(db_);
      const bool report_broken = aOptions & kOptReportBroken;
      const bool appended_archive = may_open_archive && (signature & 0xFFFF) == 0x5A4D;
      if (!tables.Any() && !report_broken && !appended_archive) return;
      TCtx ctx;
      ctx.Fuzzy_limit = fuzzy_limit;
      ctx.Options = 0x20;
      // Digests that no loaded table can match are not computed. The file
      // information record of a detection then parses the image afresh.
      ctx.Skip = tables.Skip(aOptions);
      lean_scanner = ctx.Skip != 0;
      // No stage reads past a section's head once the digests are taken.
      ctx.Skip |= kKeepSectionHeads;
      if ((signature & 0xFFFF) == 0x5A4D && !(aOptions & kOptNoBrokenDetection)) ctx.Options |= 0x40;
      scanner = std::make_unique<TPEScanner>(aStream);
      scanner->SetFileSize(size);
      if (!IsZeroDigest(content)) scanner->SetFileMD5(content);
      const int executed = scanner->Execute(&ctx);
      if (executed == 2) return;
      const bool usable = !scanner->isError();
      if (!usable) {
        if ((aOptions & kOptReportBroken) && executed == 1) {
          item._ThreatName = db_.IndexMaskToName(ctx.Mask) + " (" + scanner->MsgError() + ")";
          item.IndexMask = ctx.Mask;
          item._Kind = okSuspicious;
        }
        return;
      }
      // An archive appended to an executable (self-extractors, droppers):
      // opened where the last section's data ends.
      if (may_open_archive && !scanner->ExeSections().empty()) {
        const auto& last = scanner->ExeSections().back();
        const int64_t overlay = static_cast<int64_t>(last.raw) + last.rsz;
        if (overlay + 16 < size && UpperFileExtension(AFileName) != ".DLL") {
          uint32_t overlay_signature = 0;
          aStream.Seek(overlay);
          aStream.ReadBuffer(&overlay_signature, 4);
          TArchiveChecker::CheckArchive(*this, aStream, ADetect, aOptions, AFileName, aFileMask, overlay_signature,
                                        kArchiveSizeLimit, overlay, aOnChecked, cancel);
          if (item._Kind != okClean) return;
        }
      }
      if (((aOptions & kOptIconName) && tables.icon_name && GetVirusByPE(*scanner, AFileName, item)) ||
          ((aOptions & kOptSectionLayout) && tables.layouts && GetVirusBySeSi(*scanner, item)) ||
          ((aOptions & kOptDeep) && GetVirusByDeep(*scanner, item))) {
        item._Kind = okThreat;
        return;
      }
      if ((aOptions & kOptFuzzy) && size < ctx.Fuzzy_limit) {
        TFuzzyHash query = scanner->FileFuzzyHash;
        if (db_.FH->General().Find(query) || db_.SFH->General().Find(query)) {
          query.mask.platform_b = GetPlatformMask(scanner.get());
          SetDetection(item, query.mask);
          item._Kind = okThreat;
          return;
        }
      }
      // No stage decided: the object is clean.
    }();
    closing();
  } catch (const std::exception& e) {
    try {
      closing();
    } catch (...) {
    }
    const int err = GetLastSystemError();
    if (!IsQuietSystemError(err)) {
      std::string note;
      if (err == kErrorInvalidName) note = "-Check2:" + TFileUtils::GetIncorrectFileNameChars(AFileName);
      else if (dynamic_cast<const std::out_of_range*>(&e))
        note = "-Check2:" + std::to_string(ADetect.List.size()) + ":" + std::to_string(result) +
               ":" + AFileName;
      else if (dynamic_cast<const EFOpenError*>(&e)) note = "-Check2";
      else note = "-Check2:" + item._MD5 + ":" + std::to_string(item._Size) + ":" + AFileName;
      TReportError::Send(e, note);
    }
    item._ThreatName.clear();
    item._Kind = okClean;
    result = crError;
  }
  if (aOnChecked) aOnChecked(*this, ADetect);
  return result;
}

uint8_t TChecker::Check(const std::filesystem::path& AFileName, TDetect& ADetect,
                        uint32_t aOptions, const FileMask* aFileMask,
                        const OnChecked& aOnChecked, const TCancelToken& cancel) {
  ADetect.Clear();
  ADetect.Item0()._Size = -1;
  uint8_t result = crError;
  const std::string name = AFileName.string();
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
      else note = ADetect.Item0()._MD5 + ":" + std::to_string(ADetect.Item0()._Size) + ":" + name;
      TReportError::Send(e, note);
    }
    ADetect.Item0()._ThreatName.clear();
    ADetect.Item0()._Kind = okClean;
    result = crError;
  }
  if (ADetect.Item0()._Size == -1) {
    struct stat st {};
    ADetect.Item0()._Size = StatPath(AFileName, st) && S_ISREG(st.st_mode) ? st.st_size : -1;
  }
  return result;
}

}  // namespace kv
