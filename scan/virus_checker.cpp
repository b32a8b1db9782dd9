#include "scan/virus_checker.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <tuple>
#include <vector>

#include <openssl/crypto.h>

#include "engine/api/core.h"
#include "scan/engine_string.h"
#include "lib/os_path.h"
#include "lib/str_utils.h"
#include "lib/thread_factory.h"
#include "platform/inspected_system.h"
#include "scan/place_folders.h"

namespace kv {
namespace {

struct State {
  std::mutex lock;
  std::condition_variable loaded;
  bool first_load_done = false;  // the event: set once, never reset
  std::atomic<bool> ready{false};
  std::atomic<bool> shutting_down{false};
  std::filesystem::path database_dir;
  IMainThread* main = nullptr;
  std::function<void()> on_loaded;
  // Written by the load thread before `ready` is set (release), read after
  // it is seen set (acquire).
  std::string base_date = "<none>", addon_date = "<none>";
  std::string version_text = "0.0";
  uint32_t base_count = 0, addon_count = 0;
  // Whether the engine holds folder values for the place rules; a named
  // system's are never replaced by the local host's.
  std::mutex folders_lock;
  bool folders_set = false;
};

State& S() {
  static State* state = new State;  // outlives a load thread still running at exit
  return *state;
}

void CacheDatabaseEngineText() {
  State& s = S();
  if (s.shutting_down) return;
  std::string bd = EngineText(VirusCheckerBaseDate), ad = EngineText(VirusCheckerAddonDate);
  std::string bv = EngineText(VirusCheckerBaseVer), av = EngineText(VirusCheckerAddonVer);
  std::lock_guard<std::mutex> hold(s.lock);
  s.base_date = bd.empty() ? "<none>" : bd;
  s.addon_date = ad.empty() ? "<none>" : ad;
  s.base_count = VirusCheckerBaseSignatures();
  s.addon_count = VirusCheckerAddonSignatures();
  s.version_text = (bv.empty() ? "0" : bv) + "." + (av.empty() ? "0" : av);
  s.ready.store(true, std::memory_order_release);
}

// What Configure set, read at the start of a load.
std::tuple<std::filesystem::path, IMainThread*, std::function<void()>> Configured() {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.lock);
  return {s.database_dir, s.main, s.on_loaded};
}

// The records of DBSetPlaceFolders; they point into `folders`.
std::vector<TPlaceFolderRec> PlaceFolderRecords(const PlaceFolders& folders) {
  std::vector<TPlaceFolderRec> out;
  for (const auto& [name, value] : folders.single) out.push_back({KV_FOLDER_SINGLE, name.c_str(), value.c_str()});
  for (const auto& [name, value] : folders.single86) out.push_back({KV_FOLDER_SINGLE86, name.c_str(), value.c_str()});
  for (const auto& [kind, list] : folders.per_user) {
    // LocalLow serves only as the Windows 6 part of "%localappdata%".
    if (kind == "LocalLow" && !folders.windows6) continue;
    for (const auto& value : list) out.push_back({KV_FOLDER_USER, kind.c_str(), value.c_str()});
  }
  out.push_back({KV_FOLDER_TASKS, "system", folders.system_dir.c_str()});
  out.push_back({KV_FOLDER_TASKS, "windows", folders.windows_dir.c_str()});
  out.push_back({KV_FOLDER_TASKS, "system86", folders.system86_dir.c_str()});
  return out;
}

// Hands the folders to the engine; "" or why not. With `unless_set`, a
// system named meanwhile keeps its values.
std::string HandOverPlaceFolders(const PlaceFolders& folders, bool unless_set) {
  const auto records = PlaceFolderRecords(folders);
  State& s = S();
  std::lock_guard<std::mutex> hold(s.folders_lock);
  if (unless_set && s.folders_set) return "";
  if (!DBSetPlaceFolders(records.data(), static_cast<uint32_t>(records.size()))) return CoreLastError();
  s.folders_set = true;
  return "";
}

// The local host's folder values, unless a system was named: computed when
// a load first needs them, not when the program starts. "" or why they
// could not be.
std::string EnsurePlaceFolders() {
  State& s = S();
  {
    std::lock_guard<std::mutex> hold(s.folders_lock);
    if (s.folders_set) return "";
  }
  try {
    return HandOverPlaceFolders(PlaceFoldersOf(*platform::OpenLocalSystem()), true);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Loads the database folder on this thread: "" or why the load did not run.
std::string LoadFolder(const std::filesystem::path& dir) {
  if (std::string why = EnsurePlaceFolders(); !why.empty()) return why;
  const std::u16string path = PathToUtf16(dir.string());
  if (!DBLoad(path.c_str())) return CoreLastError();
  return "";
}

}  // namespace

void TVirusChecker::Configure(std::filesystem::path database_dir, IMainThread* main,
                              std::function<void()> on_database_loaded) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.lock);
  s.database_dir = std::move(database_dir);
  s.main = main;
  s.on_loaded = std::move(on_database_loaded);
  // A new start of the program in this process (its last end waited for
  // its background threads, so no load of the last one is still running).
  s.shutting_down = false;
}

void TVirusChecker::Load(bool) {
  State& s = S();
  s.ready.store(false, std::memory_order_release);
  TThreadPool::CreateThread([] {
    State& st = S();
    const auto [dir, main, on_loaded] = Configured();
    LoadFolder(dir);  // its answer is not looked at: the cached facts say what the engine holds
    CacheDatabaseEngineText();
    // The load hashed with OpenSSL on this thread: its per-thread state goes
    // now, before anyone waits for the load, not when the thread has gone
    // (the program may end first).
    OPENSSL_thread_stop();
    {
      std::lock_guard<std::mutex> hold(st.lock);
      st.first_load_done = true;
    }
    st.loaded.notify_all();
    if (main && on_loaded && !st.shutting_down) main->Synchronize(on_loaded);
  });
}

std::string TVirusChecker::LoadNow(const std::string& archive) {
  State& s = S();
  const auto [dir, main, on_loaded] = Configured();
  LoadFolder(dir);  // what became of `archive` is the answer
  CacheDatabaseEngineText();
  EngineString why;
  const int32_t state = DBArchiveStatus(archive == "dbmain.kvb" ? KV_ARCHIVE_MAIN : KV_ARCHIVE_ADDON, why.Out());
  if (main && on_loaded && !s.shutting_down) main->Queue(on_loaded);
  if (state == KV_ARCHIVE_LOADED) return "";
  return why.Str().empty() ? "not loaded" : why.Str();
}

TVirusChecker::ArchiveInspection TVirusChecker::InspectArchive(const std::filesystem::path& file,
                                                              const std::string& archive) {
  const std::u16string path = PathToUtf16(PathUtf8(file));
  EngineString version, date, message;
  ArchiveInspection a;
  const int32_t state = DBInspectArchive(path.c_str(), archive == "dbmain.kvb" ? KV_ARCHIVE_MAIN : KV_ARCHIVE_ADDON,
                                         version.Out(), date.Out(), &a.signatures, message.Out());
  a.version = version.Str();
  a.date = date.Str();
  if (state != KV_ARCHIVE_LOADED) a.error = message.Str().empty() ? "not loaded" : message.Str();
  return a;
}

std::string TVirusChecker::LoadNow() {
  std::string why = LoadFolder(std::get<0>(Configured()));
  CacheDatabaseEngineText();
  return why;
}

int32_t TVirusChecker::ArchiveStatus(const std::string& archive, std::string& message) {
  EngineString why;
  const int32_t state = DBArchiveStatus(archive == "dbmain.kvb" ? KV_ARCHIVE_MAIN : KV_ARCHIVE_ADDON, why.Out());
  message = why.Str();
  return state;
}

std::string TVirusChecker::InspectSystem(const platform::InspectedSystem& system) {
  try {
    return SetPlaceFolders(PlaceFoldersOf(system));
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string TVirusChecker::SetPlaceFolders(const PlaceFolders& folders) { return HandOverPlaceFolders(folders, false); }

std::string TVirusChecker::SetContainerBudget(int64_t bytes) {
  return VirusCheckerSetContainerBudget(bytes) ? "" : CoreLastError();
}

void TVirusChecker::WaitForDatabase() {
  State& s = S();
  std::unique_lock<std::mutex> hold(s.lock);
  if (s.main && s.main->IsMainThread()) {
    // The load's last step runs on this thread: keep answering it.
    while (!s.first_load_done) {
      s.loaded.wait_for(hold, std::chrono::milliseconds(5));
      hold.unlock();
      s.main->ProcessPending();
      hold.lock();
    }
    return;
  }
  s.loaded.wait(hold, [&] { return s.first_load_done; });
}

bool TVirusChecker::FirstLoadDone() {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.first_load_done;
}

void TVirusChecker::ShutDown() { S().shutting_down = true; }

int32_t TVirusChecker::CheckFile(const std::string& file, std::string& virus_name, int32_t options) {
  uint8_t ignored = 0;
  return CheckFile(file, virus_name, options, ignored);
}

int32_t TVirusChecker::CheckFile(const std::string& file, std::string& virus_name, int32_t options,
                                 uint8_t& check_result, const int32_t* cancel) {
  return CheckFile(file, virus_name, options, check_result, cancel, nullptr);
}

int32_t TVirusChecker::CheckFile(const std::string& file, std::string& virus_name, int32_t options,
                                 uint8_t& check_result, const int32_t* cancel, uint8_t md5[16]) {
  const std::u16string path = PathToUtf16(file);
  EngineString name;
  const int32_t r = VirusCheckerExMD5(path.c_str(), name.Out(), options, &check_result, cancel, md5);
  virus_name = name.Str();
  return r;
}

bool TVirusChecker::IsWhite(const uint8_t md5[16], int64_t size) {
  return VirusCheckerIsWhite(md5, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size))));
}

uint32_t TVirusChecker::GetPlaceAddonAmount() { return VirusCheckerGetPlaceAddonAmount(); }
uint32_t TVirusChecker::GetPlaceBaseAmount() { return VirusCheckerGetPlaceBaseAmount(); }
bool TVirusChecker::GetPlaceAddon(uint32_t index, const TPlaceItemRec** item) { return VirusCheckerGetPlaceAddon(index, item); }
bool TVirusChecker::GetPlaceBase(uint32_t index, const TPlaceItemRec** item) { return VirusCheckerGetPlaceBase(index, item); }

std::string TVirusChecker::IndexMaskToName(const uint8_t mask[12]) {
  char16_t* name = nullptr;
  if (!VirusCheckerMaskToName(mask, &name)) return "";
  std::string out = name ? Utf16ToUtf8(std::u16string_view(name, Utf16Length(name))) : "";
  CoreFreeString(name);
  return out;
}

std::string TVirusChecker::GetPlatform(const std::string& file) {
  const std::u16string path = PathToUtf16(file);
  EngineString out;
  VirusCheckerGetPlatform(path.c_str(), out.Out());
  return out.Str();
}

double TVirusChecker::GetLatestDbVersion() { return VirusCheckerGetLatestDbVersion(); }

std::string TVirusChecker::BaseVersion() { return EngineText(VirusCheckerBaseVer); }
std::string TVirusChecker::AddonVersion() { return EngineText(VirusCheckerAddonVer); }
std::string TVirusChecker::BaseDate() { return EngineText(VirusCheckerBaseDate); }
std::string TVirusChecker::AddonDate() { return EngineText(VirusCheckerAddonDate); }
uint32_t TVirusChecker::BaseSignatures() { return VirusCheckerBaseSignatures(); }
uint32_t TVirusChecker::AddonSignatures() { return VirusCheckerAddonSignatures(); }

std::string GetDatabaseVersion() {
  State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) return "<initializing database...>";
  std::lock_guard<std::mutex> hold(s.lock);
  return s.version_text;
}

std::string GetDatabaseDate() {
  State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) return "";
  std::lock_guard<std::mutex> hold(s.lock);
  return s.addon_date.empty() ? s.base_date : s.addon_date;
}

uint32_t GetBaseSignatureCount() {
  State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> hold(s.lock);
  return s.base_count;
}

uint32_t GetAddonSignatureCount() {
  State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> hold(s.lock);
  return s.addon_count;
}

}  // namespace kv
