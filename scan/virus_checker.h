// TVirusChecker: the program's one door to the engine library (its C
// interface). It loads the database on a background thread so that the
// program starts at once, lets scans wait for the first load, and keeps
// the database's version, dates and counts for display. It hands the engine
// the folder values the place rules expand with, computed from the
// inspected system (the engine opens no system itself).
//
// Process-wide state: the first load's end is an event that stays set;
// DatabaseReady is false while any load runs, so the display shows
// "<initializing database...>" then, while scans started during a reload do
// not wait (the engine's tables serve them as the reload goes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/main_thread.h"
#include "lib/place_folders.h"

struct TPlaceItemRec;

namespace kv {

namespace platform {
class InspectedSystem;
}

class TVirusChecker {
 public:
  // Set once before the first Load: the database folder, the main thread
  // (where OnDatabaseLoaded runs) and the notification itself.
  static void Configure(std::filesystem::path database_dir, IMainThread* main,
                        std::function<void()> on_database_loaded = {});
  // Starts a background load and returns at once. `addon_only` changes
  // nothing (the engine loads both archives).
  static void Load(bool addon_only = false);
  // Waits, without a limit, until the first load has ended.
  static void WaitForDatabase();
  // Loads the database folder again on this thread (after an update put a
  // new archive in place) and tells OnDatabaseLoaded later on the main
  // thread. Returns "" when `archive` ("dbmain.kvb" or "dbaddon.kvb")
  // loaded, else why not.
  static std::string LoadNow(const std::string& archive);
  // The archive file `file` loaded on its own as `archive` ("dbmain.kvb" or
  // "dbaddon.kvb"), the loaded database left alone: why it does not load
  // ("" when it does), its "info" version and build time, its signatures.
  struct ArchiveInspection {
    std::string error, version, date;
    uint32_t signatures = 0;
  };
  static ArchiveInspection InspectArchive(const std::filesystem::path& file, const std::string& archive);
  // Loads the database folder again on this thread, without notifying:
  // "" when the engine ran the load (ArchiveStatus says what became of each
  // archive), else why it did not.
  static std::string LoadNow();
  // What the last load did with `archive` ("dbmain.kvb" or "dbaddon.kvb"):
  // KV_ARCHIVE_* of core.h, and why in `message` ("" when it loaded).
  static int32_t ArchiveStatus(const std::string& archive, std::string& message);

  // The system whose folders the place rules expand with, from the next
  // load on. Until one is named, a load first takes the local host's.
  // Returns "" when the engine took the folders, else why not (the folders
  // in force are kept then).
  static std::string InspectSystem(const platform::InspectedSystem& system);
  // The folder values themselves (what InspectSystem computes).
  static std::string SetPlaceFolders(const PlaceFolders& folders);
  // The bytes one container may give in all (VirusCheckerSetContainerBudget);
  // "" when taken, else why not.
  static std::string SetContainerBudget(int64_t bytes);
  static bool FirstLoadDone();
  // The program ends: a load still running neither records its results nor
  // notifies.
  static void ShutDown();

  // 1 when the file is detected, with its name; `check_result` receives the
  // engine's result code; `cancel` (may be null) stops a long check.
  static int32_t CheckFile(const std::string& file, std::string& virus_name, int32_t options);
  static int32_t CheckFile(const std::string& file, std::string& virus_name, int32_t options, uint8_t& check_result,
                           const int32_t* cancel = nullptr);
  // The same, with the content's MD5 when the engine computed it (all zero
  // when it did not).
  static int32_t CheckFile(const std::string& file, std::string& virus_name, int32_t options, uint8_t& check_result,
                           const int32_t* cancel, uint8_t md5[16]);
  // Sizes above 4 GiB are looked up modulo 2^32, as the engine's tables
  // hold them.
  static bool IsWhite(const uint8_t md5[16], int64_t size);
  static uint32_t GetPlaceAddonAmount();
  static uint32_t GetPlaceBaseAmount();
  static bool GetPlaceAddon(uint32_t index, const TPlaceItemRec** item);
  static bool GetPlaceBase(uint32_t index, const TPlaceItemRec** item);
  static std::string IndexMaskToName(const uint8_t mask[12]);
  static std::string GetPlatform(const std::string& file);
  static double GetLatestDbVersion();
  // The engine's own facts of the loaded database, as they are now ("" and
  // 0 before a load).
  static std::string BaseVersion();
  static std::string AddonVersion();
  static std::string BaseDate();
  static std::string AddonDate();
  static uint32_t BaseSignatures();
  static uint32_t AddonSignatures();
};

// For display: "3.17" once loaded ("<initializing database...>" before).
std::string GetDatabaseVersion();
// The add-on's date, or the main archive's when the add-on has none; ""
// while loading.
std::string GetDatabaseDate();
uint32_t GetBaseSignatureCount();
uint32_t GetAddonSignatureCount();

}  // namespace kv
