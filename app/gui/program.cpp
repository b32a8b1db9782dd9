#include "app/gui/program.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/core/language_controller.h"
#include "app/services/program_services.h"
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
  TSettingsController* settings = settings_.get();
  updater_ = std::make_unique<BackgroundUpdater>(
      window, *main_, ProgramServices::UpdatePathsFor(p),
      [settings] {
        UpdateOptions o = ProgramServices::UpdateOptionsFor(settings->Model());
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
  ProgramServicesSetup services;
  services.paths = p;
  services.settings = &settings_->Model();
  services.main = main_.get();
  services.system = setup_.system;
  services.views = ProgramViews{window, window, window, window, window};
  services_ = std::make_unique<ProgramServices>(services);
  window->PrepareScan = [this](ScanRequest& request) {
    // Custom scans look undetected files up on the maker's service, at the
    // address and through the proxy the settings name now.
    request.cloud_url = CloudUrlFor(settings_->Model());
    request.cloud_http = HttpSettingsFor(settings_->Model());
  };
  window->SendStatistics = [this] {
    const TSettingsModel& s = settings_->Model();
    if (!s.ReportStatistics) return;
    services_->SendStatistics(s, UpdateDirFor(s), services_->Counts(settings_->GetAutorun()));
  };
  // Language, settings and lists as the controllers have them now.
  settings_->RefreshView();
  Logs().RefreshView();
  IgnoreList().RefreshView();
  Quarantine().RefreshView();
  window->DbLoaded();
}

TScannerController& TProgram::Scanner() { return services_->Scanner(); }
TQuarantineController& TProgram::Quarantine() { return services_->Quarantine(); }
TIgnoreListController& TProgram::IgnoreList() { return services_->IgnoreList(); }
TLogController& TProgram::Logs() { return services_->Logs(); }

void TProgram::Start(const std::vector<std::string>& args) {
  if (settings_->Model().UpdateAutomatically) updater_->Update();
  if (args.empty()) return;
  if (args[0] == "--") {
    // Everything after "--" is a path, whatever its name ("-flash" too).
    if (args.size() == 1) return;
    Scanner().Scan(ScanRequest{stCommandLine, {args.begin() + 1, args.end()}});
  } else if (args[0] == "-update") {
    updater_->Update();
  } else if (args[0] == "-flash") {
    Scanner().Scan(stFlash);
  } else {
    Scanner().Scan(ScanRequest{stCommandLine, args});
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
  if (services_ && Scanner().GetScanRunning()) Scanner().Abort();
  if (services_ && Scanner().ScanEngine()) Scanner().ScanEngine()->StopAndWait(std::chrono::milliseconds(5000));
  updater_.reset();   // cancels a run and waits for it
  services_.reset();  // scanner, quarantine, threat storage, ignore list, log
  settings_.reset();  // writes the settings file
  language_.reset();
  TVirusChecker::ShutDown();
  main_->Close();  // a background thread that still hands work over is not held up
  TThreadPool::WaitAtExit(std::chrono::milliseconds(5000));
  window_.reset();
  temp_.reset();  // the program's own temporary folder, and nothing beside it
}

}  // namespace kv::gui
