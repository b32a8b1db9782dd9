// ProgramServices: the controllers the window and kvscan share, made in
// their order (scan log, ignore list, threat storage, quarantine, scanner)
// and wired to one another, and the facts both front ends build from the
// settings and the program's folders: the scan log's facts, the update's
// paths and options, the usage statistics and their counts. Each front end
// owns one and gives it its views (null: none). It lives on the main thread;
// the settings, the main thread and the inspected system outlive it.
// Destroying it releases the controllers in the reverse order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/program_paths.h"
#include "app/core/settings_model.h"
#include "platform/inspected_system.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "remedy/threat_storage.h"
#include "report/scan_log.h"
#include "report/statistics.h"
#include "lib/main_thread.h"
#include "scan/scanner_controller.h"
#include "update/updater_controller.h"

namespace kv {

// The views of the shared controllers; the window is all of them, kvscan
// only the scanner's.
struct ProgramViews {
  ILogView* log = nullptr;
  IIgnoreListView* ignore_list = nullptr;
  IThreatStorageView* threat_storage = nullptr;
  IQuarantineView* quarantine = nullptr;
  IScannerView* scanner = nullptr;
};

struct ProgramServicesSetup {
  // LogDir, ExclusionsFile (empty: an ignore list of no file, neither read
  // nor written), QuarantineDir, UserDataDir (the statistics' UID file).
  ProgramPaths paths;
  // The settings every scan reads (SkipHacks, SkipLarge, AutomaticLog...).
  const TSettingsModel* settings = nullptr;
  IMainThread* main = nullptr;
  platform::InspectedSystem* system = nullptr;
  ProgramViews views;
  // False: the quarantine (which creates and reads its folder) is made at
  // its first use instead of in its place in the order.
  bool quarantine_at_start = true;
};

class ProgramServices {
 public:
  explicit ProgramServices(const ProgramServicesSetup& setup);
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  TLogController& Logs() { return *log_; }
  TIgnoreListController& IgnoreList() { return *ignore_; }
  TThreatStorageController& ThreatStorage() { return *storage_; }
  // Made at the first call when not at the start; raises what the
  // quarantine's folder raises.
  TQuarantineController& Quarantine();
  TScannerController& Scanner() { return *scanner_; }

  // What the program keeps, for the usage statistics; `autorun`: whether
  // the program starts with the system.
  StatisticsCounts Counts(bool autorun);
  // The usage statistics below the update folder `update_dir` ("stats/"
  // with the update query, the machine's description below "sysinfo/"),
  // through the settings' proxy. The statistic (and its UID) is made at the
  // first send and kept.
  void SendStatistics(const TSettingsModel& settings, const std::string& update_dir, const StatisticsCounts& counts);

  // The program's and the machine's facts at the head of a scan log.
  static ScanLogFacts LogFacts();
  // Where an update puts what it installs: the folders of `paths`
  // (DatabaseDir, TempDir and the language folders).
  static UpdatePaths UpdatePathsFor(const ProgramPaths& paths);
  // An update as the settings ask for it (their address, proxy and
  // credentials), checked with the built-in key; the front end adds how the
  // database is reloaded and inspected.
  static UpdateOptions UpdateOptionsFor(const TSettingsModel& settings);

 private:
  ProgramServicesSetup setup_;
  // In the order of the start: they are released in the reverse one (the
  // quarantine's model outlives its controller, every controller the
  // scanner that refers to it).
  std::unique_ptr<TLogController> log_;
  std::unique_ptr<TIgnoreListController> ignore_;
  std::unique_ptr<TThreatStorageController> storage_;
  std::unique_ptr<TQuarantineModel> quarantine_model_;
  std::unique_ptr<TQuarantineController> quarantine_;
  std::unique_ptr<TScannerController> scanner_;
  std::unique_ptr<TStatistic> statistic_;
};

}  // namespace kv
