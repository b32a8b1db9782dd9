// TVirusChecker: the program's one door to the engine library (its C
// interface). It loads the database on a background thread so that the
// program starts at once, lets scans wait for the first load, and keeps
// the database's version, dates and counts for display.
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

struct TPlaceItemRec;

namespace kv {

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
};

// For display: "3.17" once loaded ("<initializing database...>" before).
std::string GetDatabaseVersion();
// The add-on's date, or the main archive's when the add-on has none; ""
// while loading.
std::string GetDatabaseDate();
uint32_t GetBaseSignatureCount();
uint32_t GetAddonSignatureCount();

}  // namespace kv
