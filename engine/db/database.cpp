#include "engine/db/database.h"

#include <algorithm>

#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/md5.h"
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

std::vector<TkvbDB::EntryTable> TkvbDB::EntriesOf(TArchiveKind kind) const {
  if (kind == TArchiveKind::Main)
    return {{"smd5", SMD.get()}, {"md5", MD.get()}, {"pl", SPL.get()},
            {"fuzzy", SFH.get()}, {"whitelst", SWL.get()}};
  return {{"md5", AMD.get()},   {"fuzzy", FH.get()}, {"rico", RICO.get()}, {"naco", NACO.get()},
          {"pl", PL.get()},     {"whitelst", WL.get()}, {"smd5", ASMD.get()},
          {"mask", AVS.get()},  {"sesi", SeSi.get()}, {"index", INI.get()}};
}

std::vector<TDataBaseObject*> TkvbDB::ClearedOnFailure(TArchiveKind kind) const {
  std::vector<TDataBaseObject*> tables;
  for (auto& [name, table] : EntriesOf(kind))
    if (table != INI.get()) tables.push_back(table);
  return tables;
}

bool TkvbDB::LoadArchive(TArchiveKind kind, ArchiveByteSource& source) {
  try {
    ZipArchiveReader zip(source);
    for (const auto& [name, table] : EntriesOf(kind)) {
      TDataBaseObject* target = table;  // a lambda cannot capture a structured binding
      if (auto index = zip.Find(name)) zip.ReadEntry(*index, [target](TStream& s) { target->Load(s); });
    }
    if (auto index = zip.Find("info")) {
      auto bytes = zip.ReadEntryBytes(*index);
      auto& info = kind == TArchiveKind::Main ? main_info_ : addon_info_;
      info.LoadText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    return true;
  } catch (...) {
    for (auto* table : ClearedOnFailure(kind)) table->Clear();
    return false;
  }
}

void TkvbDB::LoadFile(TArchiveKind kind, const std::filesystem::path& file,
                      const std::vector<uint8_t>& key) {
  bool ok = false;
  try {
    ScrambledFileSource source(file, key);
    ok = LoadArchive(kind, source);
  } catch (const std::exception& e) {
    TReportError::Send(e, "-Crypt1:" + file.string());
    for (auto* table : ClearedOnFailure(kind)) table->Clear();
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

void TkvbDB::Load(const std::filesystem::path& folder) {
  std::lock_guard lock(load_mutex_);
  const auto key = ArchiveKey(PassPhrase());
  // A folder given with or without a trailing delimiter names the same files.
  const std::filesystem::path dir = folder;
  INI->Init();
  LoadFile(TArchiveKind::Main, dir / kMainFile, key);
  LoadFile(TArchiveKind::Addon, dir / kAddonFile, key);
}

}  // namespace kv
