#include "engine/db/database.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/md5.h"
#include "lib/os_path.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {

std::string TBaseInfo::App() const {
  std::lock_guard lock(mutex_);
  return app_;
}
std::string TBaseInfo::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
std::string TBaseInfo::BuildTime() const {
  std::lock_guard lock(mutex_);
  return build_time_;
}

void TBaseInfo::LoadText(std::string_view text) {
  auto lines = SplitLines(text);
  if (lines.size() != 3) return;
  std::lock_guard lock(mutex_);
  app_ = lines[0];
  version_ = lines[1];
  build_time_ = lines[2];
}

std::vector<uint8_t> ArchiveKey(const std::string& pass_phrase) {
  std::string hex = MD5ToString(MD5OfString(pass_phrase));
  std::vector<uint8_t> key;
  key.reserve(32);
  key.push_back(0);
  key.insert(key.end(), hex.begin(), hex.begin() + 31);
  return key;
}

TDB::TDB() {
  // Creation order; the detection-identifier bytes are those each table
  // stamps into its records.
  MD = std::make_unique<TMD5Signature>(15);
  AMD = std::make_unique<TMD5Signature>(15);
  RICO = std::make_unique<TMD5Signature>(6);
  NACO = std::make_unique<TMD5Signature>(5);
  SWL = std::make_unique<TMD5Signature>(0);
  WL = std::make_unique<TMD5Signature>(0);
  SMD = std::make_unique<TMD5Signature>(1);
  ASMD = std::make_unique<TMD5Signature>(1);
  AVS = std::make_unique<TVirusSignature>(12);
  FH = std::make_unique<TFuzzyHashDB>(0);
  SFH = std::make_unique<TFuzzyHashDB>(0);
  SeSi = std::make_unique<TSeSiItem>(7);
  PL = std::make_unique<TPlaceItem>(0);
  SPL = std::make_unique<TPlaceItem>(0);
  INI = std::make_unique<TNameIndexTable>();
  CLSID = std::make_unique<TClsidItem>(18);
  KL = std::make_unique<TKeyListItem>(0);
}

double TDB::GetLatestDbVersion() const {
  const TDataBaseObject* tables[] = {INI.get(), AVS.get(), MD.get(),   AMD.get(),  RICO.get(),
                                     NACO.get(), WL.get(), SWL.get(),  SMD.get(),  ASMD.get(),
                                     FH.get(),  SFH.get(), SeSi.get(), PL.get(),   SPL.get(),
                                     CLSID.get()};
  double latest = 0.0;
  for (const auto* t : tables) latest = std::max(latest, t->Version());
  return latest;
}

void TkvbDB::SetPassPhrase(std::string pass_phrase) {
  std::lock_guard lock(pass_phrase_mutex_);
  pass_phrase_ = std::move(pass_phrase);
}

std::string TkvbDB::PassPhrase() const {
  std::lock_guard lock(pass_phrase_mutex_);
  return pass_phrase_;
}

std::vector<TkvbDB::EntryTable> TkvbDB::EntriesOf(ArchiveKind kind) const {
  if (kind == ArchiveKind::Main)
    return {{"smd5", SMD.get()}, {"md5", MD.get()}, {"pl", SPL.get()},
            {"fuzzy", SFH.get()}, {"whitelst", SWL.get()}};
  return {{"md5", AMD.get()},   {"fuzzy", FH.get()}, {"rico", RICO.get()}, {"naco", NACO.get()},
          {"pl", PL.get()},     {"whitelst", WL.get()}, {"smd5", ASMD.get()},
          {"mask", AVS.get()},  {"sesi", SeSi.get()}, {"index", INI.get()}};
}

std::vector<TDataBaseObject*> TkvbDB::ClearedOnFailure(ArchiveKind kind) const {
  std::vector<TDataBaseObject*> tables;
  for (auto& [name, table] : EntriesOf(kind))
    if (table != INI.get()) tables.push_back(table);
  return tables;
}

namespace {

// Whether a failure says something about the archive's bytes, or only about
// the machine that read them.
bool IsResourceFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const EResourceError&) {
    return true;
  } catch (const EFOpenError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

ArchiveLoadStatus TkvbDB::LoadArchive(ArchiveKind kind, ArchiveByteSource& source) {
  ArchiveLoadStatus status;
  std::exception_ptr failure;
  // The staged tables are made inside the guarded block: a machine short of
  // memory may fail to make them, too.
  std::unique_ptr<TkvbDB> staged;
  std::vector<std::pair<TDataBaseObject*, TDataBaseObject*>> loaded;  // live, staged
  std::optional<std::string> info_text;
  try {
    staged = std::make_unique<TkvbDB>();
    staged->FH->SetFuzzyLevel(FH->FuzzyLevel());
    staged->SFH->SetFuzzyLevel(SFH->FuzzyLevel());
    staged->PL->SetFolders(PL->Folders());
    staged->SPL->SetFolders(SPL->Folders());
    const auto live = EntriesOf(kind);
    const auto stage = staged->EntriesOf(kind);
    ZipArchiveReader zip(source);
    for (size_t i = 0; i < live.size(); ++i) {
      TDataBaseObject* target = stage[i].second;
      if (auto index = zip.Find(live[i].first)) {
        loaded.emplace_back(live[i].second, target);
        zip.ReadEntry(*index, [target](TStream& s) { target->Load(s); });
      }
    }
    if (auto index = zip.Find("info")) {
      auto bytes = zip.ReadEntryBytes(*index);
      info_text.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    for (auto& [live, stage] : loaded) live->Adopt(*stage);
    if (info_text) (kind == ArchiveKind::Main ? main_info_ : addon_info_).LoadText(*info_text);
    status.state = ArchiveLoadStatus::kLoaded;
    return status;
  }
  status.message = MessageOf(failure);
  if (IsResourceFailure(failure)) {
    status.state = ArchiveLoadStatus::kUnreadable;
    return status;
  }
  status.state = ArchiveLoadStatus::kRejected;
  for (auto* table : ClearedOnFailure(kind)) table->Clear();
  // The name table keeps what its entry filled before the failure.
  for (auto& [live, stage] : loaded)
    if (live == INI.get()) live->Adopt(*stage);
  return status;
}

ArchiveLoadStatus TkvbDB::LoadFile(ArchiveKind kind, const std::filesystem::path& file,
                                    const std::vector<uint8_t>& key) {
  ArchiveLoadStatus status;
  try {
    ScrambledFileSource source(file, key);
    status = LoadArchive(kind, source);
  } catch (const EFOpenError& e) {
    // Missing: nothing to read, nothing to delete.
    TReportError::Send(e, "-Crypt1:" + PathUtf8(file));
    for (auto* table : ClearedOnFailure(kind)) table->Clear();
    status.state = ArchiveLoadStatus::kMissing;
    status.message = e.what();
    return status;
  } catch (const std::exception& e) {
    // Present but not readable: kept, and so are its tables.
    TReportError::Send(e, "-Crypt1:" + PathUtf8(file));
    status.state = ArchiveLoadStatus::kUnreadable;
    status.message = e.what();
    return status;
  }
  if (status.state == ArchiveLoadStatus::kRejected) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  } else if (status.state == ArchiveLoadStatus::kUnreadable) {
    TReportError::Send(status.message, "-Crypt1:" + PathUtf8(file));
  }
  return status;
}

ArchiveLoadStatus TkvbDB::ArchiveStatus(ArchiveKind kind) const {
  std::lock_guard lock(status_mutex_);
  return kind == ArchiveKind::Main ? main_status_ : addon_status_;
}

void TkvbDB::Load(const std::filesystem::path& folder) {
  std::lock_guard lock(load_mutex_);
  const auto key = ArchiveKey(PassPhrase());
  // A folder given with or without a trailing delimiter names the same files.
  const std::filesystem::path dir = folder;
  // The names in force stay while the archives load, so that a scan running
  // beside the load keeps composing its names from them. Afterwards they are
  // what the add-on archive's "index" entry gave, or the built-in names when
  // that entry was not taken (the archive missing, rejected before it, or
  // without one); they stay as they were when the add-on archive could not
  // be read, so its kept records keep their names.
  const auto previous_names = INI->CurrentNames();
  auto main = LoadFile(ArchiveKind::Main, dir / kMainFile, key);
  auto addon = LoadFile(ArchiveKind::Addon, dir / kAddonFile, key);
  if (addon.state != ArchiveLoadStatus::kUnreadable && INI->CurrentNames() == previous_names) INI->Init();
  std::lock_guard status_lock(status_mutex_);
  main_status_ = std::move(main);
  addon_status_ = std::move(addon);
}

}  // namespace kv
