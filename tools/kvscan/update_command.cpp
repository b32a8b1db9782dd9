#include "tools/kvscan/update_command.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/services/program_services.h"
#include "app/core/settings_model.h"
#include "engine/api/core.h"
#include "tools/kvscan/console_text.h"
#include "lib/date_time.h"
#include "lib/os_path.h"
#include "lib/report_error.h"
#include "platform/desktop_integration.h"
#include "report/json_report.h"
#include "report/statistics.h"
#include "app/core/network_settings.h"
#include "lib/main_thread.h"
#include "scan/virus_checker.h"
#include "update/updater_controller.h"

namespace kvscan {
namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitError = 2;

const char* StateName(kv::TUpdaterState s) {
  switch (s) {
    case kv::TUpdaterState::usIdle: return "idle";
    case kv::TUpdaterState::usChecking: return "checking";
    case kv::TUpdaterState::usDownloading: return "downloading";
    case kv::TUpdaterState::usInstalling: return "installing";
    case kv::TUpdaterState::usUpToDate: return "up to date";
  }
  return "?";
}

// The console view of an update run: text lines (the progress line on
// standard error, redrawn in place) or one JSON object per event.
class ConsoleUpdaterView final : public kv::IUpdaterView {
 public:
  explicit ConsoleUpdaterView(bool json) : json_(json) {}
  void UpdaterState(kv::TUpdaterState state) override {
    EndProgress();
    if (json_) std::printf("{\"state\":%s}\n", JsonQuote(StateName(state)).c_str());
    std::fflush(stdout);
  }
  void UpdaterProgress(int total_percent, const std::string& file, uint64_t file_size, int file_percent) override {
    if (json_) {
      std::printf("{\"progress\":{\"total_percent\":%d,\"file\":%s,\"size\":%llu,\"file_percent\":%d}}\n",
                  total_percent, JsonQuote(file).c_str(), static_cast<unsigned long long>(file_size),
                  file_percent);
      return;
    }
    std::fprintf(stderr, "\rDownloading %s (%llu bytes): %3d%%, all files %3d%%", TextEscape(file).c_str(),
                 static_cast<unsigned long long>(file_size), file_percent, total_percent);
    progress_shown_ = true;
  }
  void UpdaterError(const std::string& message, const std::string& detail) override {
    EndProgress();
    if (json_) {
      std::printf("{\"error\":{\"message\":%s,\"detail\":%s}}\n", JsonQuote(message).c_str(),
                  JsonQuote(detail).c_str());
      return;
    }
    std::string text = message;
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    std::fprintf(stderr, "kvscan: update failed: %s\n  %s\n", TextEscape(detail).c_str(), text.c_str());
  }
  void UpdaterNotice(const std::string& text) override {
    EndProgress();
    if (json_) std::printf("{\"notice\":%s}\n", JsonQuote(text).c_str());
    else std::printf("%s\n", TextEscape(text).c_str());
  }

 private:
  void EndProgress() {
    if (progress_shown_) std::fputc('\n', stderr);
    progress_shown_ = false;
  }
  bool json_;
  bool progress_shown_ = false;
};

struct Versions {
  std::string main, addon, main_date, addon_date;
  uint32_t signatures = 0;
};

Versions LoadedVersions() {
  using kv::TVirusChecker;
  return {TVirusChecker::BaseVersion(), TVirusChecker::AddonVersion(), TVirusChecker::BaseDate(),
          TVirusChecker::AddonDate(), TVirusChecker::BaseSignatures() + TVirusChecker::AddonSignatures()};
}

void SayVersions(const char* when, const Versions& v, bool json) {
  if (json) {
    std::printf("{\"database\":{\"when\":%s,\"main\":%s,\"main_date\":%s,\"addon\":%s,\"addon_date\":%s,"
                "\"signatures\":%u}}\n",
                JsonQuote(when).c_str(), JsonQuote(v.main).c_str(), JsonQuote(v.main_date).c_str(),
                JsonQuote(v.addon).c_str(), JsonQuote(v.addon_date).c_str(), v.signatures);
  } else {
    std::printf("Database %s: main %s (%s), add-on %s (%s), %u signatures\n", when, TextEscape(v.main).c_str(),
                TextEscape(v.main_date).c_str(), TextEscape(v.addon).c_str(), TextEscape(v.addon_date).c_str(),
                v.signatures);
  }
}

// The usage statistics (the UID, the settings and counts of what the
// program keeps), below the update folder; the machine's description follows
// when the server does not know the UID.
void SendStatistics(const UpdateRequest& r, const kv::TSettingsModel& s, const std::string& dir) {
  kv::EventLoop loop;  // the services' main thread: nothing is scanned
  const auto local = kv::platform::OpenLocalSystem();
  kv::ProgramServicesSetup setup;
  setup.paths = r.paths;
  setup.settings = &s;
  setup.main = &loop;
  setup.system = local.get();
  setup.quarantine_at_start = false;  // counted below, where its failure is caught
  kv::ProgramServices services(setup);
  kv::StatisticsCounts counts;
  try {
    counts = services.Counts(kv::platform::OpenThisDesktop()->StartsWithSystem());
  } catch (const std::exception& e) {
    kv::TReportError::Send(e, "-getStat");
  }
  services.SendStatistics(s, dir, counts);
}

}  // namespace

int RunUpdate(const UpdateRequest& r) {
  kv::SettingsFile settings(r.paths.ConfigFile);
  const kv::TSettingsModel& s = settings.Model();
  const std::string folder = r.database_dir.string();
  kv::TVirusChecker::Configure(r.database_dir, nullptr);
  if (const std::string error = kv::TVirusChecker::LoadNow(); !error.empty()) {
    std::fprintf(stderr, "kvscan: cannot load the database from %s: %s\n", TextEscape(folder).c_str(),
                 error.c_str());
    return kExitError;
  }
  SayVersions("before", LoadedVersions(), r.json);

  kv::UpdateOptions options = kv::ProgramServices::UpdateOptionsFor(s);
  if (!r.server.empty()) options.update_url = r.server;
  options.http.min_rate_bytes_per_s = r.min_rate_bytes_per_s;
  options.http.min_rate_window_s = r.min_rate_window_s;
  options.allow_downgrade = r.allow_downgrade;
  options.reload_database = [](const std::string& archive) -> std::string {
    if (std::string why = kv::TVirusChecker::LoadNow(); !why.empty()) return why;
    std::string why;
    const int32_t state = kv::TVirusChecker::ArchiveStatus(archive, why);
    return state == KV_ARCHIVE_LOADED ? "" : (why.empty() ? "not loaded" : why);
  };
  options.inspect_database = [](const std::filesystem::path& file, const std::string& archive) {
    const auto inspection = kv::TVirusChecker::InspectArchive(file, archive);
    kv::ArchiveFacts facts;
    facts.version = inspection.version;
    facts.date = inspection.date;
    facts.signatures = inspection.signatures;
    facts.error = inspection.error;
    return facts;
  };
  if (r.allow_reports && s.ReportStatistics) {
    // The new-installation notice: a GET below the update folder, direct.
    const std::string notice = kv::UpdateUrlDir(options.update_url, options.built_in_url) + "bind/install.php" +
                               kv::GetUpdateQuery();
    options.on_new_install = [notice] {
      kv::HttpClient client(kv::HttpSettings{});
      std::string ignored;
      client.Get(notice, ignored);
    };
  }
  // Downloads go into a temporary folder of this run's own, made fresh and
  // removed when the run ends.
  kv::ProgramPaths run_paths = r.paths;
  const kv::ProgramTempDir temp(run_paths);
  if (!temp.Error().empty()) {
    std::fprintf(stderr, "kvscan: no temporary folder for the downloads: %s\n", TextEscape(temp.Error()).c_str());
    return kExitError;
  }
  run_paths.DatabaseDir = r.database_dir;  // --db, or the program's own
  const kv::UpdatePaths paths = kv::ProgramServices::UpdatePathsFor(run_paths);

  ConsoleUpdaterView view(r.json);
  kv::TUpdaterController controller(&view, paths, options);
  if (!r.json)
    std::printf("Checking %s\n",
                TextEscape(kv::MaskUrlPassword(kv::UpdateUrlDir(options.update_url, options.built_in_url))).c_str());
  if (r.allow_reports && s.ReportStatistics) SendStatistics(r, s, kv::UpdateUrlDir(options.update_url, options.built_in_url));
  // The run goes on a thread of its own so that Ctrl-C can stop it.
  kv::TUpdaterController::Outcome outcome{};
  std::thread run([&] { outcome = controller.Update(); });
  std::atomic<bool> running{true};
  // Cancel is said again until the run ends: a run that has not reached its
  // start yet clears an earlier cancel when it starts.
  std::thread watch([&] {
    while (running) {
      if (r.stop && r.stop->load()) controller.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  run.join();
  running = false;
  watch.join();

  using Outcome = kv::TUpdaterController::Outcome;
  if (outcome == Outcome::UpToDate || outcome == Outcome::Updated || outcome == Outcome::NothingInstalled) {
    settings.Model().LastChecked = kv::NowLocalDateTime();
    settings.Changed();
    if (std::string why = settings.Save(); !why.empty())
      std::fprintf(stderr, "kvscan: cannot write the settings: %s\n", TextEscape(why).c_str());
  }
  if (const std::string error = kv::TVirusChecker::LoadNow(); !error.empty()) {
    std::fprintf(stderr, "kvscan: the database does not load after the update: %s\n", error.c_str());
    return kExitFailed;
  }
  SayVersions("after", LoadedVersions(), r.json);
  const char* result = outcome == Outcome::UpToDate ? "up to date"
                       : outcome == Outcome::Updated ? "updated"
                       : outcome == Outcome::NothingInstalled ? "nothing installed"
                       : outcome == Outcome::Cancelled ? "stopped"
                                                       : "failed";
  if (r.json) std::printf("{\"result\":%s}\n", JsonQuote(result).c_str());
  else std::printf("Update: %s\n", result);
  if (r.allow_reports) kv::WaitForSending(5000);  // the statistics get a moment
  if (outcome == Outcome::Cancelled) return 130;
  return outcome == Outcome::Failed ? kExitFailed : kExitOk;
}

}  // namespace kvscan
