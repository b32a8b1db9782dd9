/*
 * Builds the controllers used for scanning, hands the scanner plain pointers to the ones it works
 * with, and turns settings and folders into the inputs of logs, updates and statistics. The
 * quarantine can be made late and the statistics sender always is; once made, both are kept. The
 * static functions use no instance, which lets a front end prepare its updater before it creates
 * the services.
 */
#include "app/services/program_services.h"

#include "app/core/program_info.h"
#include "lib/report_error.h"
#include "app/core/network_settings.h"
#include "scan/virus_checker.h"
#include "update/update_signature.h"

namespace kv {

ProgramServices::ProgramServices(const ProgramServicesSetup& setup) : setup_(setup) {
  const ProgramViews& v = setup_.views;
  log_ = std::make_unique<TLogController>(v.log, setup_.paths.LogDir, &LogFacts);
  ignore_ = std::make_unique<TIgnoreListController>(
      v.ignore_list, setup_.paths.ExclusionsFile,
      [](const std::string& error, const std::string& item, const std::string& module) {
        TReportError::Send(error, item + "|" + module);
      });
  storage_ = std::make_unique<TThreatStorageController>(v.threat_storage);
  // Called for its effect alone: the quarantine then exists before the scanner is made.
  if (setup_.quarantine_at_start) Quarantine();
  // The main thread and the system are dereferenced here, so both must be set, while the views are
  // passed on as pointers and may be null.
  scanner_ = std::make_unique<TScannerController>(v.scanner, *setup_.main, *setup_.system);
  scanner_->SetIgnoreListController(ignore_.get());
  scanner_->SetLogController(log_.get());
  scanner_->SetSettingsController(setup_.settings);
  scanner_->SetThreatStorageController(storage_.get());
}

ProgramServices::~ProgramServices() = default;

TQuarantineController& ProgramServices::Quarantine() {
  // The controller is the mark of completion. If making the model or the controller throws,
  // quarantine_ stays null and the next call begins again with a new model. There is no lock, so
  // calls belong on the main thread.
  if (!quarantine_) {
    quarantine_model_ =
        std::make_unique<TQuarantineModel>(setup_.views.quarantine, setup_.paths.QuarantineDir, *setup_.system);
    quarantine_ = std::make_unique<TQuarantineController>(*quarantine_model_, setup_.views.quarantine);
  }
  return *quarantine_;
}

StatisticsCounts ProgramServices::Counts(bool autorun) {
  StatisticsCounts counts;
  counts.ignore_list = ignore_->Count();
  // Goes through the accessor rather than the member, so counting may itself create the
  // quarantine, and may throw as that does.
  counts.quarantine = Quarantine().Count();
  counts.logs = log_->Count();
  counts.autorun = autorun;
  return counts;
}

void ProgramServices::SendStatistics(const TSettingsModel& settings, const std::string& update_dir,
                                     const StatisticsCounts& counts) {
  if (!statistic_) statistic_ = std::make_unique<TStatistic>(setup_.paths.UserDataDir / "init.dat");
  // The addresses are joined as plain text, so update_dir must already end in a slash: "base/"
  // gives "base/stats/" followed by the query, whereas "base" would give "basestats/".
  statistic_->SendStatistics(update_dir + "stats/" + GetUpdateQuery(), update_dir + "sysinfo/",
                             HttpSettingsFor(settings), settings, counts);
}

ScanLogFacts ProgramServices::LogFacts() {
  return ScanLogFacts{GetVersionText(),     GetDatabaseVersion(), OperatingSystemDescription(), "",
                      GetUserNameText(), GetComputerNameText()};
}

UpdatePaths ProgramServices::UpdatePathsFor(const ProgramPaths& p) {
  UpdatePaths paths;
  paths.DatabaseDir = p.DatabaseDir;
  paths.LanguagesDir = p.UpdatedLanguagesDir;
  paths.BundledLanguagesDir = p.LanguagesDir;
  paths.CommonDataDir = p.CommonDataDir;
  paths.AppDir = p.AppDir;
  paths.TempDir = p.TempDir;
  return paths;
}

UpdateOptions ProgramServices::UpdateOptionsFor(const TSettingsModel& settings) {
  UpdateOptions options;
  options.update_url = settings.UpdateUrl;
  options.built_in_url = KV_DEFAULT_UPDATE_URL;
  options.http = HttpSettingsFor(settings);
  options.key = BuiltInUpdateKey();
  options.running_version = KV_VERSION;
  return options;
}

}  // namespace kv
