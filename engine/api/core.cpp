// The exports of libcore. Each one is a boundary: exceptions stop here. Where
// an export reports a failure, it hands the exception to the error reporter
// with its note (the engine's reporter is never enabled, so nothing is sent),
// returns its neutral result and leaves the message in CoreLastError().
#include "engine/api/core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "engine/api/pe_info.h"
#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/os_path.h"
#include "lib/pe_scanner.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"

namespace {

using kv::TkvbDB;

// The process-wide engine state, built on first use and released at unload in
// the reverse order.
struct Engine {
  // The reporter is switched off first: a destructor's body runs before the members are destroyed,
  // so this precedes the teardown of the checker and then the database.
  ~Engine() { kv::TReportError::Disable(); }

  TkvbDB database;
  // Must stay declared after the database. Members are built in declaration order and destroyed in
  // reverse, so the database passed in here exists before the checker and outlives it.
  kv::TChecker checker{database};
};

// A function-local static: the first caller builds it while concurrent first callers wait. If
// construction throws, the next call tries again.
Engine& TheEngine() {
  static Engine engine;
  return engine;
}

// One message per thread, so a failure on one thread can't overwrite what another is about to
// read. CoreLastError() hands out a pointer into this string, which is why the next guarded call
// invalidates it.
thread_local std::string t_last_error;

// The result is never empty, even for an exception with an empty text, because the ": " is always
// there. VirusCheckerExMD5() relies on that to recognise a failure. An unknown exception gives
// "Exception: unknown failure".
void SetLastError(const char* class_name, const char* message) {
  t_last_error = std::string(class_name) + ": " + message;
}

// Allocates with malloc so that CoreFreeString() can release both 8-bit and UTF-16 strings with
// free. The size counts characters plus the terminator: a two-character UTF-16 text takes (2 + 1)
// * 2 = 6 bytes.
template <class Char>
Char* Duplicate(const std::basic_string<Char>& s) {
  auto* p = static_cast<Char*>(std::malloc((s.size() + 1) * sizeof(Char)));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size() * sizeof(Char));
  p[s.size()] = 0;
  return p;
}

// Replaces the caller's string. The variable must hold null or a string from this allocator, since
// its old value is freed; an uninitialised variable would be passed to free. A null `out` means
// the caller doesn't want the text.
template <class Char>
void AssignString(Char** out, const std::basic_string<Char>& value) {
  if (!out) return;
  // Copied before the old string is freed: if the allocation throws, the caller's variable still
  // holds its valid old text.
  Char* fresh = Duplicate(value);
  std::free(*out);
  *out = fresh;
}

// A null path becomes an empty one and isn't an error here; what follows from an empty path is up
// to the function that receives it.
std::string PathArg(const char16_t* path) {
  return path ? kv::Utf16ToPath({path, kv::Utf16Length(path)}) : std::string();
}

// Runs an export body. Failures of the system's own exception classes are
// reported with `note` (when given); every failure yields `neutral`.
template <class Result, class Body>
Result Guarded(const char* note, Result neutral, Body&& body) noexcept {
  // Cleared before the body runs, so a message from an earlier call can't be taken for a failure
  // of this one. A body that returns false without throwing therefore leaves the message empty.
  t_last_error.clear();
  try {
    return body();
  } catch (const kv::EKvError& e) {
    if (note) kv::TReportError::Send(e, note);
    SetLastError(e.ClassName(), e.what());
  } catch (const std::exception& e) {
    SetLastError(kv::ExceptionClassName(e), e.what());
  } catch (...) {
    SetLastError("Exception", "unknown failure");
  }
  return neutral;
}

void InfoString(char** out, const char* note, std::string (kv::TBaseInfo::*field)() const,
                bool main) noexcept {
  // The neutral text is assigned outside the guarded body so that a failure
  // still leaves the caller a string.
  bool ok = Guarded(note, false, [&] {
    const auto& info = main ? TheEngine().database.MainBaseInfo() : TheEngine().database.AddonBaseInfo();
    AssignString(out, (info.*field)());
    return true;
  });
  // Reached with false only when the body threw. If even this short text can't be allocated, the
  // exception is swallowed, because the function is noexcept, and the variable keeps its old
  // value.
  if (!ok) {
    std::string saved = t_last_error;
    try {
      AssignString(out, std::string("<error>"));
    } catch (...) {
    }
    t_last_error = saved;
  }
}

uint32_t Count(const kv::TDataBaseObject& t) { return static_cast<uint32_t>(t.Count()); }

// The folder values of DBSetPlaceFolders' records; raises for a record the
// interface does not define.
kv::PlaceFolders PlaceFoldersFrom(const TPlaceFolderRec* records, uint32_t count) {
  // Null with a count of 0 passes and gives empty folders, which clears all values set before.
  if (!records && count) throw kv::EKvError("place folders are null");
  kv::PlaceFolders folders;
  for (uint32_t i = 0; i < count; ++i) {
    const TPlaceFolderRec& r = records[i];
    if (!r.name || !r.value) throw kv::EKvError("place folder " + std::to_string(i) + " has no name or value");
    // The view makes the comparisons below compare text; == on the raw pointers would compare
    // addresses.
    const std::string_view name = r.name;
    switch (r.list) {
      case KV_FOLDER_SINGLE: folders.single[r.name] = r.value; break;
      case KV_FOLDER_SINGLE86: folders.single86[r.name] = r.value; break;
      case KV_FOLDER_USER: folders.per_user[r.name].push_back(r.value); break;
      // Only this list has a fixed set of names. The other lists take the name as a map key
      // without checking it, so a misspelt variable raises nothing here.
      case KV_FOLDER_TASKS:
        if (name == "system") folders.system_dir = r.value;
        else if (name == "windows") folders.windows_dir = r.value;
        else if (name == "system86") folders.system86_dir = r.value;
        else throw kv::EKvError("place folder " + std::to_string(i) + ": no tasks folder \"" + r.name + "\"");
        break;
      default: throw kv::EKvError("place folder " + std::to_string(i) + ": no list " + std::to_string(r.list));
    }
  }
  // The first user folder in sort order is a rule's item.
  for (auto& [kind, list] : folders.per_user) {
    // std::unique drops only neighbouring duplicates, so the sort has to come first: "c:\b",
    // "c:\a", "c:\b" becomes "c:\a", "c:\b".
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return folders;
}

}  // namespace

extern "C" {

bool DBLoad(const char16_t* path) {
  return Guarded("*dbload", false, [&] {
    TheEngine().database.Load(kv::Utf8Path(PathArg(path)));
    return true;
  });
}

int32_t DBArchiveStatus(int32_t archive, char** message) {
  return Guarded(nullptr, int32_t{-1}, [&] {
    // Checked before the number is mapped to a kind, because the mapping below would treat any
    // number other than main as the add-on.
    if (archive != KV_ARCHIVE_MAIN && archive != KV_ARCHIVE_ADDON) throw kv::EKvError("no such archive");
    const auto status = TheEngine().database.ArchiveStatus(
        archive == KV_ARCHIVE_MAIN ? kv::ArchiveKind::Main : kv::ArchiveKind::Addon);
    AssignString(message, status.message);
    switch (status.state) {
      case kv::ArchiveLoadStatus::kNotLoaded: return int32_t{KV_ARCHIVE_NOT_LOADED};
      case kv::ArchiveLoadStatus::kLoaded: return int32_t{KV_ARCHIVE_LOADED};
      case kv::ArchiveLoadStatus::kMissing: return int32_t{KV_ARCHIVE_MISSING};
      case kv::ArchiveLoadStatus::kRejected: return int32_t{KV_ARCHIVE_REJECTED};
      case kv::ArchiveLoadStatus::kUnreadable: return int32_t{KV_ARCHIVE_UNREADABLE};
    }
    return int32_t{-1};
  });
}

int32_t DBInspectArchive(const char16_t* file, int32_t archive, char** version, char** date, uint32_t* signatures,
                         char** message) {
  return Guarded(nullptr, int32_t{-1}, [&] {
    if (archive != KV_ARCHIVE_MAIN && archive != KV_ARCHIVE_ADDON) throw kv::EKvError("no such archive");
    const bool main = archive == KV_ARCHIVE_MAIN;
    kv::TkvbDB db;
    // The file must be unscrambled with the pass phrase in force in the engine, so it is carried
    // over before the key is derived from it.
    db.SetPassPhrase(TheEngine().database.PassPhrase());
    kv::ArchiveLoadStatus status;
    try {
      kv::ScrambledFileSource source(kv::Utf8Path(PathArg(file)), kv::ArchiveKey(db.PassPhrase()));
      status = db.LoadArchive(main ? kv::ArchiveKind::Main : kv::ArchiveKind::Addon, source);
    } catch (const kv::EFOpenError& e) {
      status.state = kv::ArchiveLoadStatus::kMissing;
      status.message = e.what();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      status.state = kv::ArchiveLoadStatus::kUnreadable;
      status.message = e.what();
    }
    const kv::TBaseInfo& info = main ? db.MainBaseInfo() : db.AddonBaseInfo();
    AssignString(version, status.state == kv::ArchiveLoadStatus::kLoaded ? info.Version() : std::string());
    AssignString(date, status.state == kv::ArchiveLoadStatus::kLoaded ? info.BuildTime() : std::string());
    AssignString(message, status.message);
    // Sums the same tables as VirusCheckerBaseSignatures() and VirusCheckerAddonSignatures(), so
    // the counts can be compared. A table added to one sum has to be added to its counterpart.
    if (signatures) {
      *signatures = status.state != kv::ArchiveLoadStatus::kLoaded ? 0
                    : main ? Count(*db.MD) + Count(*db.SFH) + Count(*db.SMD)
                           : Count(*db.AVS) + Count(*db.AMD) + Count(*db.ASMD) + Count(*db.RICO) + Count(*db.NACO) +
                                 Count(*db.FH) + Count(*db.SeSi);
    }
    switch (status.state) {
      case kv::ArchiveLoadStatus::kLoaded: return int32_t{KV_ARCHIVE_LOADED};
      case kv::ArchiveLoadStatus::kMissing: return int32_t{KV_ARCHIVE_MISSING};
      case kv::ArchiveLoadStatus::kRejected: return int32_t{KV_ARCHIVE_REJECTED};
      default: return int32_t{KV_ARCHIVE_UNREADABLE};
    }
  });
}

bool DBSetPlaceFolders(const TPlaceFolderRec* folders, uint32_t count) {
  return Guarded(nullptr, false, [&] {
    // All records are converted before either table is touched, so a bad record throws while both
    // still have their old values. Both tables then share this one read-only object.
    auto values = std::make_shared<const kv::PlaceFolders>(PlaceFoldersFrom(folders, count));
    TheEngine().database.PL->SetFolders(values);
    TheEngine().database.SPL->SetFolders(values);
    return true;
  });
}

bool DBSetPassPhrase(const char* pass_phrase) {
  return Guarded(nullptr, false, [&] {
    if (!pass_phrase) throw kv::EKvError("pass phrase is null");
    TheEngine().database.SetPassPhrase(pass_phrase);
    return true;
  });
}

bool VirusCheckerSetContainerBudget(int64_t bytes) {
  return Guarded(nullptr, false, [&] {
    // A refusal comes back as false, not as an exception; throwing here is what gives the caller a
    // message in CoreLastError().
    if (!TheEngine().checker.SetContainerBudget(bytes)) throw kv::EKvError("the container budget must be above 0");
    return true;
  });
}

int32_t VirusChecker(const char16_t* file, char** name, int32_t options, uint8_t* result) {
  return VirusCheckerEx(file, name, options, result, nullptr);
}

int32_t VirusCheckerEx(const char16_t* file, char** name, int32_t options, uint8_t* result,
                       const int32_t* cancel) {
  return VirusCheckerExMD5(file, name, options, result, cancel, nullptr);
}

// Does the work for all three check exports; the shorter ones pass null for what they lack. The
// return value tells whether something was found, while *result tells how the check ended.
int32_t VirusCheckerExMD5(const char16_t* file, char** name, int32_t options, uint8_t* result,
                          const int32_t* cancel, uint8_t md5[16]) {
  if (md5) std::memset(md5, 0, 16);
  int32_t found = Guarded(nullptr, int32_t{0}, [&] {
    // Emptied before the check, so that a failed check can't leave the name of an earlier
    // detection in a reused variable.
    AssignString(name, std::string());
    kv::TDetect detect;
    kv::CancelToken token;
    // The token keeps the pointer, not the value, so each poll sees the current flag. The variable
    // must stay alive until the call returns.
    if (cancel) token = kv::CancelToken([cancel] { return __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; });
    uint8_t r = TheEngine().checker.Check(kv::Utf8Path(PathArg(file)), detect, static_cast<uint32_t>(options),
                                          nullptr, nullptr, token);
    if (result) *result = r;
    if (md5) std::memcpy(md5, detect.ContentMD5.data(), 16);
    const auto& item = detect.Item0();
    if (item.Kind != kv::okClean) {
      AssignString(name, item.ThreatName);
      return int32_t{1};
    }
    return int32_t{0};
  });
  // A failed check returns 0 just like a clean one, so *result has to tell them apart: 64 is
  // KV_RESULT_ERROR. This also replaces a result already written when a later step, such as
  // copying the name, throws.
  if (!t_last_error.empty() && result) *result = 64;
  return found;
}

bool VirusCheckerIsWhite(const uint8_t md5[16], int32_t size) {
  return Guarded(nullptr, false, [&] {
    if (!md5) throw kv::EKvError("digest is null");
    kv::TMD5Digest d;
    std::memcpy(d.data(), md5, 16);
    auto& db = TheEngine().database;
    // A hit in either list is enough; the second is searched only when the first has none.
    return db.WL->QuickSearch(size, d).has_value() || db.SWL->QuickSearch(size, d).has_value();
  });
}

bool VirusCheckerMaskToName(const uint8_t mask[12], char16_t** name) {
  return Guarded("*mskname", false, [&] {
    if (!mask) throw kv::EKvError("mask is null");
    kv::TIndexMask m;
    // Copied into a local because the caller's bytes need not be aligned for the structure.
    std::memcpy(&m, mask, sizeof m);
    AssignString(name, kv::Utf8ToUtf16(TheEngine().database.IndexMaskToName(m)));
    return true;
  });
}

void VirusCheckerBaseVer(char** out) { InfoString(out, "*DBBVer", &kv::TBaseInfo::Version, true); }
void VirusCheckerAddonVer(char** out) { InfoString(out, "*DBAVer", &kv::TBaseInfo::Version, false); }
void VirusCheckerBaseDate(char** out) { InfoString(out, "*DBBDate", &kv::TBaseInfo::BuildTime, true); }
void VirusCheckerAddonDate(char** out) {
  InfoString(out, "*DBADate", &kv::TBaseInfo::BuildTime, false);
}

void VirusCheckerGetPlatform(const char16_t* file, char** out) {
  bool ok = Guarded("*platform", false, [&] {
    AssignString(out, TheEngine().checker.GetPlatform(kv::Utf8Path(PathArg(file))));
    return true;
  });
  // "Up" is none of the names documented for this export, so a caller can tell a failure from an
  // answer.
  if (!ok) {
    std::string saved = t_last_error;
    try {
      AssignString(out, std::string("Up"));
    } catch (...) {
    }
    t_last_error = saved;
  }
}

// 0 can mean empty tables or a failure; CoreLastError() tells which.
uint32_t VirusCheckerBaseSignatures(void) {
  return Guarded("*DBBSign", uint32_t{0}, [] {
    auto& db = TheEngine().database;
    return Count(*db.MD) + Count(*db.SFH) + Count(*db.SMD);
  });
}

uint32_t VirusCheckerAddonSignatures(void) {
  return Guarded("*DBASign", uint32_t{0}, [] {
    auto& db = TheEngine().database;
    return Count(*db.AVS) + Count(*db.AMD) + Count(*db.ASMD) + Count(*db.RICO) +
           Count(*db.NACO) + Count(*db.FH) + Count(*db.SeSi);
  });
}

// SPL is the main table and PL the add-on one, here and in the record exports below. A reload can
// change the amount between this call and a lookup by index.
uint32_t VirusCheckerGetPlaceBaseAmount(void) {
  return Guarded(nullptr, uint32_t{0}, [] { return Count(*TheEngine().database.SPL); });
}

uint32_t VirusCheckerGetPlaceAddonAmount(void) {
  return Guarded(nullptr, uint32_t{0}, [] { return Count(*TheEngine().database.PL); });
}

namespace {

bool PlaceRecord(const kv::TPlaceItem& table, uint32_t index, const TPlaceItemRec** rec) {
  return Guarded(nullptr, false, [&] {
    // The range is tested before the cast: index 2147483648 would otherwise turn into a negative
    // number. Too large an index takes the same path as one the table doesn't have.
    const TPlaceItemRec* found = index <= INT32_MAX ? table.GetItemC(static_cast<int32_t>(index)) : nullptr;
    if (!found || !rec) throw kv::EKvError("place index out of range");
    *rec = found;
    return true;
  });
}

}  // namespace

bool VirusCheckerGetPlaceBase(uint32_t index, const TPlaceItemRec** rec) {
  return PlaceRecord(*TheEngine().database.SPL, index, rec);
}

bool VirusCheckerGetPlaceAddon(uint32_t index, const TPlaceItemRec** rec) {
  return PlaceRecord(*TheEngine().database.PL, index, rec);
}

double VirusCheckerGetLatestDbVersion(void) {
  return Guarded("*dbver", 0.0, [] { return TheEngine().database.GetLatestDbVersion(); });
}

bool GetPEInfo(const char16_t* file, TPEFileInfo* info) {
  return Guarded(nullptr, false, [&] {
    if (!info) return false;
    kv::TPEScanner scanner(kv::Utf8Path(PathArg(file)));
    // Only a missing file ("NF") or one without a stream ends the call early. After other scanner
    // errors the quick pass is skipped, but the analysis still runs, so that the record gets what
    // could be read.
    if (!scanner.isError()) scanner.GetQuickInfo();
    else if (scanner.MsgError() == "NF") return false;
    if (!scanner.Stream()) return false;  // the file could not be opened
    kv::TCtx ctx;
    ctx.Options = 0;
    scanner.Execute(&ctx);
    return kv::FillPEInfo(scanner, info);
  });
}

void CoreFreePEInfo(TPEFileInfo* info) { kv::ReleasePEInfo(info); }

void CoreFreeString(void* s) { std::free(s); }

// Doesn't go through Guarded(), which would clear the very message being asked for.
const char* CoreLastError(void) { return t_last_error.c_str(); }

const char* CoreVersion(void) { return KV_CORE_VERSION; }

}  // extern "C"
