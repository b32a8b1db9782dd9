/*
 * Runs one scan for the command line, from loading the database to the exit status, and can also
 * list what the system scanners see. RunKindScan builds the program's services around an event
 * loop, starts the controller and runs the loop until ConsoleView has seen the scan end. Checker
 * callbacks and scanner updates both go to the view, which prints under one lock. A clean, if
 * asked for, follows the scan, and the view's counters then give the exit status. RunScannerList
 * loads the database in the same way and prints the objects of the system scanners.
 */
#include "tools/kvscan/kind_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <mutex>

#include "app/core/program_info.h"
#include "app/services/program_services.h"
#include "app/core/settings_model.h"
#include "report/json_report.h"
#include "app/core/network_settings.h"
#include "engine/api/core.h"
#include "lib/long_path.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "remedy/threat_removal.h"
#include "remedy/threat_storage.h"
#include "report/scan_log.h"
#include "scan/scan_report.h"
#include "scan/scanner_controller.h"
#include "lib/thread_factory.h"
#include "scan/system_scanners.h"
#include "scan/virus_checker.h"
#include "tools/kvscan/console_text.h"
#include "tools/kvscan/exit_status.h"

namespace kvscan {

// Opens the file again to find out why its check failed; an empty answer means that it can be
// opened and read now. O_NONBLOCK keeps the open of a FIFO without a writer from hanging. A
// directory opens read-only without an error, so the type is tested before the read. A read of 0
// bytes, as at the end of an empty file, does not count as a failure.
std::string WhyNotReadable(const std::string& path) {
  const int fd = kv::OpenPath(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  struct stat st {};
  char byte;
  // errno is turned into text before close(), which may change it.
  if (::fstat(fd, &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (kv::ReadAt(fd, &byte, 1, 0) < 0) why = std::strerror(errno);
  ::close(fd);
  return why;
}

namespace {


// The threat's own kind, for its JSON line.
kv::TThreatCategory KindOf(const kv::TThreatBaseItem& t) { return t.Category(); }

// A registry value's own facts for its JSON: the value's name exactly ("" is
// the default value; the display value names only the key) and, for a
// setting to repair, what it will be set to (a string or a number).
std::string RegistryValueJson(const kv::TThreatBaseItem& t) {
  // Threats other than registry values add nothing. The text starts with a comma because
  // ThreatJson puts it between two fields of an open object.
  const auto* value = dynamic_cast<const kv::TThreatRegNameItem*>(&t);
  if (!value) return "";
  std::string j = ",\"value_name\":" + JsonQuote(value->RegName);
  if (const auto* text = dynamic_cast<const kv::TThreatRegValueItem<std::string>*>(&t))
    j += ",\"repair_value\":" + JsonQuote(text->RegValue);
  else if (const auto* number = dynamic_cast<const kv::TThreatRegValueItem<int32_t>*>(&t))
    j += ",\"repair_value\":" + std::to_string(number->RegValue);
  return j;
}

std::string ThreatJson(const kv::TThreatBaseItem& t) {
  const auto kind = KindOf(t);
  std::string j = "{\"threat\":{\"category\":" + std::to_string(static_cast<int>(kind)) +
                  ",\"category_name\":" + JsonQuote(kv::ThreatCategoryName(kind)) + ",\"display_value\":" + JsonQuote(t.DisplayValue()) +
                  ",\"name\":" + JsonQuote(t.VirusName) + ",\"level\":" + std::to_string(t.LevelDanger) +
                  RegistryValueJson(t) + ",\"items\":[";
  kv::QuarantineItemList items;
  t.GetQuarantineItemList(items, nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so an empty list still gives a valid
    // "items":[].
    j += std::string(i ? "," : "") + "{\"category\":" + std::to_string(static_cast<int>(items[i]->Category)) +
         ",\"value\":" + JsonQuote(items[i]->GetDisplayValue());
    if (const auto* value = dynamic_cast<const kv::TQuarantineRegNameItem*>(items[i].get()))
      j += ",\"value_name\":" + JsonQuote(value->RegName);
    j += "}";
  }
  return j + "]}}";
}

// "PATH: NAME FOUND" for a file; other kinds say what they are first
// ("registry value: HKEY_...\Run:Evil: NAME FOUND").
std::string FoundText(const kv::TThreatBaseItem& t) {
  const auto kind = KindOf(t);
  std::string shown = t.DisplayValue();
  // A registry name is shown by its registry path, and a process gets its file name added. A file
  // has no kind in front: /tmp/a with the name X gives "/tmp/a: X FOUND".
  if (kind == kv::TThreatCategory::tcRegName) shown = t.DisplayRegPath();
  if (const auto* process = dynamic_cast<const kv::TThreatMemoryItem*>(&t)) shown += " " + process->FileName;
  const std::string what = kind == kv::TThreatCategory::tcFile ? "" : std::string(kv::ThreatCategoryName(kind)) + ": ";
  return what + TextEscape(shown) + ": " + TextEscape(t.VirusName) + " FOUND";
}

// However a command that loads the database ends, the background work (the
// load) ends first: the engine's state must outlive it.
struct WaitForBackgroundWork {
  ~WaitForBackgroundWork() {
    // Stops the checker first, then gives the pool up to five seconds to finish. Both functions
    // that use this object make it their first local, so it is destroyed last, on early returns
    // too.
    kv::TVirusChecker::ShutDown();
    kv::TThreadPool::WaitAtExit(std::chrono::milliseconds(5000));
  }
};

// The removal log on the console: "Removed: ITEM" or "Not removed: ITEM"
// when an item ends (items nest: a folder's entries end before it), the
// cleaner's messages indented below; in JSON, {"removal": {...}} objects.
class ConsoleLogger final : public kv::ILogger {
 public:
  ConsoleLogger(Output& out, bool json) : out_(out), json_(json) {}
  // items_ is a stack, since items nest: begin folder, begin file, end file, end folder prints the
  // file's line and then the folder's, each under its own name.
  void BeginLogItem(const std::string& item) override { items_.push_back(item); }
  void EndLogItem(bool success) override {
    // An end without a begin gives an empty name instead of reading from an empty vector.
    const std::string item = items_.empty() ? "" : items_.back();
    if (!items_.empty()) items_.pop_back();
    if (json_)
      out_.Line("{\"removal\":{\"item\":" + JsonQuote(item) + ",\"success\":" + (success ? "true" : "false") + "}}");
    else
      out_.Line(std::string(success ? "Removed: " : "Not removed: ") + TextEscape(item));
  }
  void LogMessage(const std::string& message) override {
    if (json_) out_.Line("{\"removal\":{\"message\":" + JsonQuote(message) + "}}");
    else out_.Line("  " + TextEscape(message));
  }

 private:
  Output& out_;
  bool json_;
  std::vector<std::string> items_;
};

// The scan's view: every checked file as kvscan scan prints it, a progress
// line on a terminal, and the end.
class ConsoleView final : public kv::IScannerView {
 public:
  // The progress line is made of terminal escapes, so it is off in JSON mode and when stdout is a
  // pipe or a file.
  ConsoleView(Output& out, bool json) : out_(out), json_(json), progress_(!json && ::isatty(::fileno(stdout))) {}

  // Counts one checked file and tells what went wrong with it. JSON mode prints a line for each
  // file; text mode speaks only of failed and too large ones, on stderr, and leaves threats to
  // ScannerFillResults. The lock is needed because checker threads can get here while the main
  // thread draws the progress line.
  void Checked(const std::string& file, const kv::FileCheck& check) {
    std::lock_guard<std::mutex> hold(lock_);
    ++files_;
    const bool failed = check.result == KV_RESULT_ERROR || check.result == KV_RESULT_NOT_FOUND;
    std::string why;
    if (failed) {
      ++errors_;
      // The result code carries no reason, so the file is tried again. A missing file gives the
      // system's error text; one that can be read now has its failure put down to its content.
      why = WhyNotReadable(file);
      if (why.empty()) why = "damaged content, checked only in part";
    }
    // Too large (over the size cap, or a container past its budget): not
    // an error, but said, since the file was not checked whole.
    const bool too_large = check.result == KV_RESULT_TOO_LARGE;
    const char* kTooLarge = "too large, not checked whole";
    if (json_) {
      std::string j = "{\"path\":" + JsonQuote(file) + ",\"result\":" + std::to_string(check.result) +
                      ",\"infected\":" + (check.detected == 1 ? "true" : "false") + ",\"name\":" + JsonQuote(check.name);
      if (failed) j += ",\"error\":" + JsonQuote(why);
      if (too_large) j += ",\"note\":" + JsonQuote(kTooLarge);
      out_.Line(j + "}");
    } else if (failed || too_large) {
      ClearProgress();
      std::fprintf(stderr, "kvscan: %s: %s\n", TextEscape(file).c_str(), failed ? why.c_str() : kTooLarge);
    }
  }
  // Counts an error without counting a checked file. RunKindScan also sends the scanner modules'
  // errors and unusable roots here, so they weigh on the exit status in the same way.
  void WalkError(const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> hold(lock_);
    ++errors_;
    ClearProgress();
    if (json_) out_.Line("{\"path\":" + JsonQuote(path) + ",\"error\":" + JsonQuote(reason) + "}");
    else std::fprintf(stderr, "kvscan: %s: %s\n", TextEscape(path).c_str(), reason.c_str());
  }
  // The cloud lookup failed: its files were not looked up.
  void LookupError(const std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    ++errors_;
    ClearProgress();
    if (json_) out_.Line("{\"cloud_lookup\":{\"error\":" + JsonQuote(why) + "}}");
    else std::fprintf(stderr, "kvscan: cloud lookup: %s\n", TextEscape(why).c_str());
  }
  void Skipped() {
    std::lock_guard<std::mutex> hold(lock_);
    ++skipped_;
  }
  // A path named on the command line that is not a regular file.
  void NamedSkipped(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    ++skipped_;
    std::fprintf(stderr, "kvscan: %s: not a regular file, skipped\n", TextEscape(path).c_str());
  }

  // IScannerView, on the main thread.
  void ScannerUpdateProgress(const std::string& current, int done) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!progress_ || current.empty()) return;
    std::string shown = TextEscape(current);
    // A 50-byte path becomes "..." and its last 37 bytes, 40 in all, so that the end with the file
    // name stays visible.
    if (shown.size() > 40) shown = "..." + shown.substr(shown.size() - 37);
    char head[160];
    // Goes back to the start of the line, erases it and draws the new state there. With 12 of 300
    // done it reads "Files 12/300 TIME: PATH"; a total below 0 is not known yet and shows as "?".
    std::snprintf(head, sizeof head, "\r\033[K%s %d/%s %s: ", caption_.c_str(), done,
                  max_ < 0 ? "?" : std::to_string(max_).c_str(), kv::DurationToText(elapsed_).c_str());
    out_.Raw(head + shown);
    // The text has no line break, so a terminal's line-buffered stdout would hold it back without
    // this.
    out_.Flush();
    shown_ = true;
  }
  void ScannerUpdateThreatCount(int) override {}
  void ScannerUpdateTimeElapsed(int64_t seconds) override { elapsed_ = seconds; }
  void ScannerUpdateState(kv::TScannerState state, uint8_t) override {
    // Both ends set ended_, which is what stops the loop in RunKindScan; a final state left out
    // here would keep that loop waiting.
    if (state == kv::TScannerState::ssFinished || state == kv::TScannerState::ssAborted) {
      ended_ = true;
      aborted_ = state == kv::TScannerState::ssAborted;
    }
    if (state == kv::TScannerState::ssLoadingDatabase) caption_ = "Loading the database";
  }
  void ScannerUpdateStateCaption(int caption) override {
    caption_ = caption == 121 ? "Files" : caption == 122 ? "Processes" : "Scanning";
  }
  void ScannerSetProgressMax(int max) override { max_ = max; }
  void ScannerFillResults(const kv::TThreatStorageController::List& list) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The progress line has no line break at its end, so it is wiped before the first threat is
    // printed in its place.
    ClearProgress();
    for (const auto& t : list) {
      if (json_) out_.Line(ThreatJson(*t));
      else out_.Line(FoundText(*t));
    }
    // The summary and the exit status both take their number of threats from here.
    threats_ = list.size();
  }
  void ScannerRegisterController(kv::TScannerController*) override {}

  bool Ended() const { return ended_; }
  bool Aborted() const { return aborted_; }
  // `kind` "" for scan PATH..., whose summary names no kind.
  void Finish(double seconds, const char* kind) {
    std::lock_guard<std::mutex> hold(lock_);
    ClearProgress();
    char line[256];
    // A stopped clean counts as aborted too, even though the scan before it was completed.
    const char* state = aborted_ || clean_stopped_ ? "aborted" : "completed";
    if (json_) {
      const std::string kind_field = *kind ? std::string("\"kind\":\"") + kind + "\"," : "";
      // Present only after SetRemoval, so a run that cleaned nothing makes no statement about
      // remaining threats.
      const std::string removal = cleaned_ ? ",\"removed\":" + std::to_string(removed_) +
                                                 ",\"remaining\":" + std::to_string(remaining_)
                                           : "";
      std::snprintf(line, sizeof line,
                    "{\"summary\":{%s\"files\":%llu,\"threats\":%llu%s,\"errors\":%llu,\"skipped\":%llu,"
                    "\"seconds\":%.3f,\"state\":\"%s\"}}",
                    kind_field.c_str(), files_, static_cast<unsigned long long>(threats_), removal.c_str(), errors_,
                    skipped_, seconds, state);
      out_.Line(line);
    } else {
      if (aborted_) out_.Raw("\nScan aborted.\n");
      if (clean_stopped_) out_.Raw("\nCleaning stopped.\n");
      out_.Raw("\n----------- SCAN SUMMARY -----------\n");
      if (*kind) out_.Raw(std::string("Scan type: ") + kind + "\n");
      std::snprintf(line, sizeof line, "Files checked: %llu\nThreats found: %llu\n", files_,
                    static_cast<unsigned long long>(threats_));
      out_.Raw(line);
      if (cleaned_) {
        std::snprintf(line, sizeof line, "Threats removed: %zu\nThreats remaining: %zu\n", removed_, remaining_);
        out_.Raw(line);
      }
      std::snprintf(line, sizeof line, "Errors: %llu\n", errors_);
      out_.Raw(line);
      if (skipped_) {
        std::snprintf(line, sizeof line, "Skipped (not regular files): %llu\n", skipped_);
        out_.Raw(line);
      }
      std::snprintf(line, sizeof line, "Time: %.3f s\nState: %s\n", seconds, state);
      out_.Raw(line);
    }
    out_.Flush();
  }
  size_t Threats() const { return threats_; }
  // The clean's outcome, for the summary.
  void SetRemoval(size_t removed, size_t remaining) {
    removed_ = removed;
    remaining_ = remaining;
    cleaned_ = true;
  }
  unsigned long long Errors() const { return errors_; }
  // Ctrl-C ended the clean before its end.
  void StopClean() { clean_stopped_ = true; }
  bool CleanStopped() const { return clean_stopped_; }

 private:
  // The callers already hold lock_, and a std::mutex must not be locked twice by one thread, so
  // this does not lock it. shown_ is set only where the progress line is drawn, which keeps the
  // escape sequence out of JSON and redirected output.
  void ClearProgress() {
    if (!shown_) return;
    out_.Raw("\r\033[K");
    shown_ = false;
  }

  Output& out_;
  bool json_, progress_, shown_ = false;
  // Held while the view prints and while the file, error and skip counters change. Threats() and
  // Errors() do not take it: RunKindScan reads them after the scan has ended.
  std::mutex lock_;
  unsigned long long files_ = 0, errors_ = 0, skipped_ = 0;
  size_t threats_ = 0;
  int max_ = -1;
  int64_t elapsed_ = 0;
  std::string caption_ = "Scanning";
  bool ended_ = false, aborted_ = false;
  bool cleaned_ = false, clean_stopped_ = false;
  size_t removed_ = 0, remaining_ = 0;
};

}  // namespace

// Blocks until the run is over and returns the exit status. The order of the steps matters:
// database, settings, services, callbacks, scan, report, clean, summary. Early returns give 2 and
// come before the scan has started, so no summary is printed for them.
int RunKindScan(KindScanRequest r) {
  const WaitForBackgroundWork wait_for_background_work;
  // Tested before the database loads, so a clean that would have nowhere to put its finds ends at
  // once, with nothing scanned or removed.
  if (r.clean && !r.program_folders) {
    std::fprintf(stderr, "kvscan: --clean needs the quarantine folder, and the program's folders cannot be used\n");
    return 2;
  }
  kv::EventLoop loop;
  // The folder and the loop are set before the load starts. The load is background work, so the
  // signature counts below mean nothing until the wait is over.
  kv::TVirusChecker::Configure(r.database_dir, &loop);
  kv::TVirusChecker::Load();
  kv::TVirusChecker::WaitForDatabase();
  // An empty hook is skipped; one that returns false ends the run before the settings are read or
  // the services built.
  if (r.after_load && !r.after_load()) return 2;
  // A scan with nothing to find by would call everything clean. Place rules
  // find threats too, but only the scans that run the place scanner (quick
  // and full) use them: for the others they do not count.
  const bool signatures = kv::GetBaseSignatureCount() + kv::GetAddonSignatureCount() > 0;
  const bool places = kv::TVirusChecker::GetPlaceBaseAmount() + kv::TVirusChecker::GetPlaceAddonAmount() > 0;
  const bool places_used = r.kind == kv::stQuick || r.kind == kv::stFull;
  // With 0 signatures and 10 place rules a quick scan goes on, while a scan of given paths stops
  // with status 2 and the message about place rules. With neither, each kind of scan stops.
  if (!signatures && !(places && places_used)) {
    if (places)
      std::fprintf(stderr,
                   "kvscan: the database in %s holds only place rules, which quick and full scans use: nothing "
                   "could be checked\n",
                   TextEscape(r.database_dir.string()).c_str());
    else
      std::fprintf(stderr, "kvscan: no usable signature database in %s: nothing could be checked\n",
                   TextEscape(r.database_dir.string()).c_str());
    return 2;
  }

  kv::TSettingsModel settings;  // read; kvscan never writes the user's settings
  // Without the program's folders the default settings apply and the automatic log is off. A
  // settings file that fails to load is reported, but does not stop the scan.
  if (!r.program_folders) {
    settings.AutomaticLog = false;
  } else if (std::string why = settings.LoadFromFile(r.paths.ConfigFile); !why.empty()) {
    std::fprintf(stderr, "kvscan: %s\n", TextEscape(why).c_str());
  }
  // The order of these locals matters: the view refers to out, and the services are given pointers
  // to the settings, the loop and the view. Locals are destroyed in reverse, so the services go
  // before what they use.
  Output out;
  ConsoleView view(out, r.json);
  kv::ProgramServicesSetup setup;
  setup.paths = r.paths;
  if (!r.program_folders) setup.paths.ExclusionsFile.clear();  // no ignore list to read
  setup.settings = &settings;
  setup.main = &loop;
  setup.system = r.system.get();
  setup.views.scanner = &view;
  setup.quarantine_at_start = false;  // only a clean needs it
  kv::ProgramServices services(setup);
  const kv::TIgnoreListController& ignore = services.IgnoreList();
  if (!ignore.LoadProblem().empty()) std::fprintf(stderr, "kvscan: %s\n", TextEscape(ignore.LoadProblem()).c_str());
  kv::TLogController& logs = services.Logs();
  const kv::TThreatStorageController& storage = services.ThreatStorage();
  kv::TScannerController& controller = services.Scanner();
  // A log that cannot be written does not stop the scan, but makes the exit status 2 unless the
  // run was aborted.
  bool log_failed = false;
  controller.OnLogError = [&](const std::string& why) {
    std::fprintf(stderr, "kvscan: cannot write the scan log: %s\n", TextEscape(why).c_str());
    log_failed = true;
  };
  controller.OnError = [&](const std::string& error, const std::string& item, const std::string& module) {
    view.WalkError(item, module + ": " + error);
  };
  kv::ScanRequest scan;
  scan.kind = r.kind;
  scan.paths = r.scan_paths;
  scan.options = r.options;
  scan.extra_options = r.extra_options;
  // The lookup is set up only for scans of kind stCustom. A server given in the request goes into
  // a copy of the settings, so it changes the lookup's address alone; the scan report further down
  // still uses the settings as loaded.
  if (r.cloud && r.kind == kv::stCustom) {
    kv::TSettingsModel where = settings;
    if (!r.server.empty()) where.UpdateUrl = r.server;
    scan.cloud_url = kv::CloudUrlFor(where);
    scan.cloud_http = kv::HttpSettingsFor(settings);
  }
  // Out of order, the scanner works from scan_paths, so unusable roots are reported here before
  // the scan. In order, the roots themselves are handed to the scanner below, and reporting them
  // here as well could count them twice.
  if (!r.in_order)
    for (const auto& root : r.roots) {
      if (root.kind == kv::TFileScanner::Root::kError) view.WalkError(root.path, root.reason);
      if (root.kind == kv::TFileScanner::Root::kSkipped) view.NamedSkipped(root.path);
    }
  // Has to be set before Scan(). The callbacks hold references to this function's locals, so the
  // scanner must be done with them before the function returns.
  controller.ConfigureFileScanner = [&](kv::TFileScanner& s) {
    s.CheckerThreads = r.threads;
    s.InOrder = r.in_order;
    if (r.in_order && !r.roots.empty()) s.Roots = r.roots;
    s.OnNamedSkipped = [&](const std::string& p) { view.NamedSkipped(p); };
    s.OnChecked = [&](const std::string& f, const kv::FileCheck& c) { view.Checked(f, c); };
    s.OnWalkError = [&](const std::string& p, const std::string& why) { view.WalkError(p, why); };
    s.OnSkipped = [&](const std::string&, const std::string&) { view.Skipped(); };
    s.OnLookupError = [&](const std::string& why) { view.LookupError(why); };
  };
  // Ctrl-C aborts the scan as the abort button does.
  const int watch = loop.StartTimer(std::chrono::milliseconds(50), [&] {
    // Runs on the loop every 50 ms, so the abort is requested from this thread and not from a
    // signal handler. Once the scan has ended, the flag is left for the clean to read.
    if (r.stop && r.stop->load() && !view.Ended()) controller.Abort();
  });
  const auto start = std::chrono::steady_clock::now();
  controller.Scan(scan);
  // A year stands for no limit; the predicate ends the wait. The loop has to run here, since the
  // timer above fires from it.
  loop.RunFor(std::chrono::hours(24 * 365), [&] { return view.Ended(); });
  loop.StopTimer(watch);
  // The view has seen the end, but the engine may still be finishing, so it gets up to five
  // seconds before the log is reported and cleaning starts.
  if (auto engine = controller.ScanEngine()) engine->StopAndWait(std::chrono::milliseconds(5000));
  // The scan's report, finished or aborted, when reports are allowed here and
  // by the settings; the upload is given a moment at the end.
  const bool report = r.allow_reports && settings.ReportStatistics && r.program_folders;
  if (report) kv::SendScanReportOf(logs.GetCurrentLog(), settings);
  // Waits when the function returns and not at this point, so cleaning and the summary go on while
  // the report is sent. Being declared after the services, it is destroyed before them.
  struct AwaitUploads {
    bool wait;
    ~AwaitUploads() {
      if (wait) kv::WaitForSending(5000);
    }
  } await_uploads{report};
  // Cleaning: each threat into the quarantine, then removed.
  size_t removed = 0, remaining = 0;
  bool cleaned = true;
  // An aborted scan is not cleaned, and without threats the quarantine is not asked for. In both
  // cases the removal counts stay out of the summary.
  if (r.clean && !view.Aborted() && !storage.GetList().empty()) {
    ConsoleLogger logger(out, r.json);
    try {
      // The first use of the quarantine, kept inside the try: an exception, as from a folder that
      // cannot be used, ends as a stopped clean, and the summary is still printed.
      kv::TQuarantineController& quarantine = services.Quarantine();
      // Dereferences r.system, so a request to clean must carry a system.
      kv::TCleaner cleaner(*r.system, &logger);
      std::vector<const kv::TThreatBaseItem*> threats;
      // Borrowed pointers: the storage keeps the threats, so its list must stay unchanged until
      // the clean is over.
      for (const auto& t : storage.GetList()) threats.push_back(t.get());
      // Ctrl-C ends the clean after the threat in hand; what it did is
      // written and logged, the rest stays as found.
      const auto stop = [&] { return r.stop && r.stop->load(); };
      // Three threats of which one could not be removed give 2 removed and 1 remaining, hence
      // status 1. JSON mode adds a line for each result with the ids of its quarantine records
      // and, when it was not removed, the reason; text mode relies on the logger's lines.
      for (const auto& result : kv::RemoveThreats(threats, quarantine, cleaner, settings.TerminateIE, stop)) {
        (result.removed ? removed : remaining)++;
        if (!r.json) continue;
        std::string ids;
        for (const auto& id : result.records) ids += (ids.empty() ? "" : ",") + JsonQuote(id.ToString());
        out.Line("{\"removal\":{\"threat\":" + JsonQuote(result.threat->DisplayValue()) + ",\"name\":" +
                 JsonQuote(result.threat->VirusName) + ",\"removed\":" + (result.removed ? "true" : "false") +
                 ",\"quarantine\":[" + ids + "]" + (result.removed ? "" : ",\"why\":" + JsonQuote(result.why)) + "}}");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kvscan: cleaning stopped: %s\n", TextEscape(e.what()).c_str());
      // Makes the exit status 2, whatever the count of remaining threats, unless Ctrl-C came as
      // well.
      cleaned = false;
    }
    view.SetRemoval(removed, remaining);
    // The flag is read after the clean, so a stop that came during the last threat counts too and
    // gives status 130.
    if (r.stop && r.stop->load()) view.StopClean();
  }
  // Measured from just before the scan: cleaning is included, loading the database is not.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Scans of given paths pass an empty kind, which leaves it out of the summary. Finish does not
  // keep the pointer, so the name need not outlive this call.
  view.Finish(seconds, r.kind == kv::stCustom || r.kind == kv::stCommandLine ? "" : kv::ScanKindName(r.kind).c_str());
  // Buffered output can fail as late as the flush, so this comes after the summary and before the
  // status is worked out.
  const bool written = out.Close();
  // Without a clean, 1 threat and 3 errors give 1. With a clean, nothing remaining and 3 errors
  // give 2.
  KindScanEnd end;
  end.aborted = view.Aborted() || view.CleanStopped();  // Ctrl-C or SIGTERM, in the scan or its clean
  end.output_failed = !written;
  end.log_failed = log_failed;
  end.clean = r.clean;
  end.cleaning_stopped = !cleaned;
  end.threats = view.Threats();
  end.remaining = remaining;
  end.errors = view.Errors();
  return KindScanExitStatus(end);
}

// Prints the objects that eight system scanners list, without a scan, settings or a log. An empty
// database does not stop it, unlike RunKindScan. The scanners are built on `system`, which stays
// the caller's.
int RunScannerList(const std::filesystem::path& database_dir, kv::platform::InspectedSystem& system, bool json) {
  const WaitForBackgroundWork wait_for_background_work;
  kv::EventLoop loop;
  kv::TVirusChecker::Configure(database_dir, &loop);
  kv::TVirusChecker::Load();  // the place rules come from the database
  kv::TVirusChecker::WaitForDatabase();
  // The order here is the order of the output. The names are string literals, so plain pointers to
  // them stay valid.
  std::vector<std::pair<const char*, std::unique_ptr<kv::SystemScanner>>> scanners;
  scanners.emplace_back("hacks", std::make_unique<kv::THacksScanner>(system));
  scanners.emplace_back("processes", std::make_unique<kv::TMemoryScanner>(system));
  scanners.emplace_back("autoruns", std::make_unique<kv::TAutorunScanner>(system));
  scanners.emplace_back("winsock providers", std::make_unique<kv::TLSPScanner>(system));
  scanners.emplace_back("browser helpers", std::make_unique<kv::TBHOScanner>(system));
  scanners.emplace_back("COM servers", std::make_unique<kv::TActiveXScanner>(system));
  scanners.emplace_back("services", std::make_unique<kv::TServiceScanner>(system));
  scanners.emplace_back("places", std::make_unique<kv::TPlaceScanner>(system));
  Output out;
  for (auto& [name, scanner] : scanners) {
    // The count and the list printed below come from this one call, so they agree even while the
    // system changes.
    const auto objects = scanner->ListObjects();
    if (json) {
      std::string list;
      for (const auto& o : objects) list += (list.empty() ? "" : ",") + JsonQuote(o);
      out.Line("{\"scanner\":" + JsonQuote(name) + ",\"caption\":" + std::to_string(scanner->GetCaption()) +
               ",\"count\":" + std::to_string(objects.size()) + ",\"objects\":[" + list + "]}");
    } else {
      out.Line(std::string(name) + " (" + std::to_string(objects.size()) + ")");
      for (const auto& o : objects) out.Line("  " + TextEscape(o));
    }
  }
  // Gives 2 for a failure in an earlier line as well, since Output remembers it.
  return out.Close() ? 0 : 2;
}

}  // namespace kvscan
