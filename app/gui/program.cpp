#include "app/gui/program.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/core/language_controller.h"
#include "app/core/program_info.h"
#include "app/core/settings_controller.h"
#include "app/gui/main_window.h"
#include "app/gui/qt_main_thread.h"
#include "lib/date_time.h"
#include "lib/report_error.h"
#include "remedy/cleaner.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "remedy/threat_storage.h"
#include "report/json_report.h"
#include "report/scan_log.h"
#include "report/statistics.h"
#include "app/core/network_settings.h"
#include "scan/scanner_controller.h"
#include "lib/thread_factory.h"
#include "scan/virus_checker.h"
#include "update/background_updater.h"
#include "update/update_signature.h"

namespace kv::gui {

namespace fs = std::filesystem;

TProgram::TProgram(ProgramSetup setup) : setup_(std::move(setup)) {
  const ProgramPaths& p = setup_.paths;
  setup_problem_ = CreateProgramFolders(p);
  // A temporary folder that cannot be made costs the updates their
  // downloads, not the program its start.
  temp_ = std::make_unique<ProgramTempDir>(setup_.paths);
  if (setup_problem_.empty()) setup_problem_ = temp_->Error();
  if (setup_problem_.empty() && !setup_.bundled_database.empty())
    setup_problem_ = SeedDatabase(p.DatabaseDir, setup_.bundled_database);
  main_ = std::make_unique<QtMainThread>();
  window_ = std::make_unique<TfrmMain>(p, *setup_.system);
  TfrmMain* window = window_.get();
  // The notification is in place before the load can end.
  TVirusChecker::Configure(p.DatabaseDir, main_.get(), [window] { window->DbLoaded(); });
  TVirusChecker::Load();

  language_ = std::make_unique<TLanguageController>(window, setup_.language_folders);
  settings_ = std::make_unique<TSettingsController>(window, p.ConfigFile, *setup_.desktop, setup_.program_file);
  UpdatePaths update_paths;
  update_paths.DatabaseDir = p.DatabaseDir;
  update_paths.LanguagesDir = p.UpdatedLanguagesDir;
  update_paths.BundledLanguagesDir = p.LanguagesDir;
  update_paths.CommonDataDir = p.CommonDataDir;
  update_paths.AppDir = p.AppDir;
  update_paths.TempDir = p.TempDir;
  TSettingsController* settings = settings_.get();
  updater_ = std::make_unique<TBackgroundUpdater>(
      window, *main_, update_paths,
      [settings] {
        const TSettingsModel& s = settings->Model();
        UpdateOptions o;
        o.update_url = s.UpdateUrl;
        o.built_in_url = KV_DEFAULT_UPDATE_URL;
        o.http = HttpSettingsFor(s);
        o.key = BuiltInUpdateKey();
        o.running_version = KV_VERSION;
        o.reload_database = [](const std::string& archive) { return TVirusChecker::LoadNow(archive); };
        o.inspect_database = [](const std::filesystem::path& file, const std::string& archive) {
          const auto a = TVirusChecker::InspectArchive(file, archive);
          return ArchiveFacts{a.error, a.version, a.date, a.signatures};
        };
        return o;
      },
      [this, window](TUpdaterController::Outcome outcome) {
        using Outcome = TUpdaterController::Outcome;
        if (outcome == Outcome::UpToDate || outcome == Outcome::Updated || outcome == Outcome::NothingInstalled) {
          settings_->Set("LastChecked", std::to_string(NowLocalDateTime()));
          if (outcome == Outcome::Updated) language_->Reload();
        }
        if (outcome != Outcome::UpToDate) window->UpdaterState(TUpdaterState::usIdle);
        window->DbLoaded();
      });
  window->SetUpdater(updater_.get());
  log_ = std::make_unique<TLogController>(window, p.LogDir, [] {
    return ScanLogFacts{GetVersionText(), GetDatabaseVersion(), OperatingSystemDescription(), "", GetUserNameText(),
                        GetComputerNameText()};
  });
  ignore_ = std::make_unique<TIgnoreListController>(
      window, p.ExclusionsFile, [](const std::string& error, const std::string& item, const std::string& module) {
        TReportError::Send(error, item + "|" + module);
      });
  storage_ = std::make_unique<TThreatStorageController>(window);
  quarantine_model_ = std::make_unique<TQuarantineModel>(window, p.QuarantineDir, *setup_.system);
  quarantine_ = std::make_unique<TQuarantineController>(*quarantine_model_, window);
  scanner_ = std::make_unique<TScannerController>(window, *main_, *setup_.system);
  scanner_->SetIgnoreListController(ignore_.get());
  scanner_->SetLogController(log_.get());
  scanner_->SetSettingsController(&settings_->Model());
  scanner_->SetThreatStorageController(storage_.get());
  window->PrepareScan = [this] {
    // Custom scans look undetected files up on the maker's service, at the
    // address and through the proxy the settings name now.
    scanner_->CloudUrl = CloudUrlFor(settings_->Model());
    scanner_->CloudHttp = HttpSettingsFor(settings_->Model());
  };
  window->SendStatistics = [this] {
    const TSettingsModel& s = settings_->Model();
    if (!s.ReportStatistics) return;
    if (!statistic_) statistic_ = std::make_unique<TStatistic>(setup_.paths.UserDataDir / "init.dat");
    StatisticsCounts counts;
    counts.ignore_list = ignore_->Count();
    counts.quarantine = quarantine_->Count();
    counts.logs = log_->Count();
    counts.autorun = settings_->GetAutorun();
    const std::string dir = UpdateDirFor(s);
    statistic_->SendStatistics(dir + "stats/" + GetUpdateQuery(), dir + "sysinfo/", HttpSettingsFor(s), s, counts);
  };
  // Language, settings and lists as the controllers have them now.
  settings_->RefreshView();
  log_->RefreshView();
  ignore_->RefreshView();
  quarantine_->RefreshView();
  window->DbLoaded();
}

void TProgram::Start(const std::vector<std::string>& args) {
  if (settings_->Model().UpdateAutomatically) updater_->Update();
  if (args.empty()) return;
  if (args[0] == "--") {
    // Everything after "--" is a path, whatever its name ("-flash" too).
    if (args.size() == 1) return;
    scanner_->SetCommandLine({args.begin() + 1, args.end()});
    scanner_->Scan(stCommandLine);
  } else if (args[0] == "-update") {
    updater_->Update();
  } else if (args[0] == "-flash") {
    scanner_->Scan(stFlash);
  } else {
    scanner_->SetCommandLine(args);
    scanner_->Scan(stCommandLine);
  }
}

TProgram::~TProgram() {
  // A database load still running hands its end to this thread: answer it
  // (for at most the end's 5 s) rather than leave it waiting on a thread
  // that no longer runs its loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!TVirusChecker::FirstLoadDone() && std::chrono::steady_clock::now() < until) {
    main_->ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  main_->ProcessPending();
  if (scanner_ && scanner_->GetScanRunning()) scanner_->Abort();
  if (scanner_ && scanner_->ScanEngine()) scanner_->ScanEngine()->StopAndWait(std::chrono::milliseconds(5000));
  updater_.reset();  // cancels a run and waits for it
  scanner_.reset();
  quarantine_.reset();
  quarantine_model_.reset();
  storage_.reset();
  ignore_.reset();
  log_.reset();
  settings_.reset();  // writes the settings file
  language_.reset();
  TVirusChecker::ShutDown();
  main_->Close();  // a background thread that still hands work over is not held up
  TThreadPool::WaitAtExit(std::chrono::milliseconds(5000));
  window_.reset();
  temp_.reset();  // the program's own temporary folder, and nothing beside it
}

}  // namespace kv::gui
