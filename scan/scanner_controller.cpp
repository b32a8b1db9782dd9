/*
 * Builds a fresh engine for each scan request, fills it with the scanners of the requested kind
 * and relays the engine's callbacks to the view, the threat storage and the log. Scan sets
 * everything up before it starts the engine and then the timer, which feeds elapsed time and
 * progress to the view. A scan ends through OnDone or through Abort; both lead to ScanDone, which
 * stops the timer, shows the results and fills the log. The view and the four attached controllers
 * are optional, so their uses are guarded by null checks.
 */
#include "scan/scanner_controller.h"

#include "lib/date_time.h"
#include "lib/report_error.h"
#include "scan/hookguard.h"
#include "scan/virus_checker.h"

namespace kv {

// Registers itself with the view if there is one. The default OnError joins item and module into
// one text, such as "a.exe|BHO"; assigning OnError later replaces it.
TScannerController::TScannerController(IScannerView* view, IMainThread& main, const platform::InspectedSystem& system)
    : fView(view), main_(main), system_(system) {
  if (fView) fView->ScannerRegisterController(this);
  OnError = [](const std::string& error, const std::string& item, const std::string& module) {
    TReportError::Send(error, item + "|" + module);
  };
}

// The timer's callback and the engine's callbacks capture this, so the timer is stopped first and
// the engine then gets up to 5 seconds to end its threads.
TScannerController::~TScannerController() {
  if (fTimer) main_.StopTimer(fTimer);
  if (fScanEngine) fScanEngine->StopAndWait(std::chrono::milliseconds(5000));
}

// Null settings give the default options without the size cap.
int32_t ScanOptionsFor(const TSettingsModel* settings) {
  const uint32_t size_cap = settings && settings->SkipLarge ? KV_OPT_SIZE_CAP : 0;
  return static_cast<int32_t>(KV_OPT_DEFAULT | size_cap);
}

// Whole seconds, cut and not rounded: 2.9 seconds give 2. The steady clock keeps a change of the
// system time out of the result. Pause does not move start_, so paused time counts too.
int64_t TScannerController::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
}

void TScannerController::Scan(const std::vector<std::string>& folder_list) {
  ScanRequest request;
  request.kind = stCustom;
  request.paths = folder_list;
  Scan(request);
}

void TScannerController::Scan(const ScanRequest& request) {
  request_ = request;
  const TScanType scan_type = request_.kind;
  fStartTime = NowLocalDateTime();
  start_ = std::chrono::steady_clock::now();
  // Only this call carries the requested kind; the other state updates pass stQuick whatever was
  // asked for.
  if (fView) fView->ScannerUpdateState(TScannerState::ssStarted, scan_type);
  if (!TVirusChecker::FirstLoadDone()) {
    if (fView) fView->ScannerUpdateState(TScannerState::ssLoadingDatabase, stQuick);
    TVirusChecker::WaitForDatabase();
  }
  if (fLogController) {
    fLogController->GetCurrentLog().Clear();
    fLogController->GetCurrentLog().ScanType = scan_type;
  }
  UnHookCurrentProcess(2);
  InitializeScanEngine();

  // The kind's scanners, in their order: the system scanners first (the
  // hacks unless SkipHacks), the file scanner last.
  const bool hacks = !(fSettings && fSettings->SkipHacks);
  // Kept under the SystemScanner type until the configure hook has run, because Add takes them as
  // plain TScannerBase. A quick or full scan gets eight of them, or seven with SkipHacks; a flash
  // scan gets four or three; custom and command line scans get none.
  std::vector<std::unique_ptr<SystemScanner>> system_scanners;
  if (scan_type == stQuick || scan_type == stFull || scan_type == stFlash) {
    if (hacks) system_scanners.push_back(std::make_unique<THacksScanner>(system_));
    system_scanners.push_back(std::make_unique<TMemoryScanner>(system_));
    system_scanners.push_back(std::make_unique<TAutorunScanner>(system_));
    system_scanners.push_back(std::make_unique<TLSPScanner>(system_));
    if (scan_type != stFlash) {
      system_scanners.push_back(std::make_unique<TBHOScanner>(system_));
      system_scanners.push_back(std::make_unique<TActiveXScanner>(system_));
      system_scanners.push_back(std::make_unique<TServiceScanner>(system_));
      system_scanners.push_back(std::make_unique<TPlaceScanner>(system_));
    }
  }
  for (auto& s : system_scanners) {
    if (ConfigureSystemScanner) ConfigureSystemScanner(*s);
    fScanEngine->Add(std::move(s));
  }
  std::vector<std::unique_ptr<TFileScanner>> scanners;
  // A flash scan falls to the default case and runs without a file scanner.
  switch (scan_type) {
    case stQuick: scanners.push_back(std::make_unique<TQuickFileScanner>(system_, &main_)); break;
    case stFull: scanners.push_back(std::make_unique<TFullFileScanner>(system_, &main_)); break;
    case stCustom: {
      auto custom = std::make_unique<TCustomFileScanner>(request_.paths, &main_);
      if (!request_.cloud_url.empty()) custom->EnableCloudLookup(request_.cloud_url, request_.cloud_http);
      scanners.push_back(std::move(custom));
      break;
    }
    case stCommandLine: scanners.push_back(std::make_unique<TParamFileScanner>(request_.paths, &main_)); break;
    default: break;
  }
  // The hook has to run before Add, since the move leaves this pointer empty.
  for (auto& s : scanners) {
    if (ConfigureFileScanner) ConfigureFileScanner(*s);
    fScanEngine->Add(std::move(s));
  }
  // Options in the request replace those of the settings even when their value is 0, because the
  // test is whether the optional is filled. The extra options are then OR-ed in, so they can
  // switch bits on but never off: options 1 with extra options 4 give 5.
  fScanEngine->ScanOptions = (request_.options ? *request_.options : ScanOptionsFor(fSettings)) | request_.extra_options;
  // The engine gets a pointer to the controller's own list, which scanners read without a lock, so
  // the list must stay alive and unchanged while the scan runs.
  if (fIgnoreListController) fScanEngine->IgnoreList = &fIgnoreListController->GetList();
  fScanEngine->Start();
  // A timer left from an earlier scan is stopped before its id is overwritten; otherwise it would
  // go on ticking with nothing left to stop it by.
  if (fTimer) main_.StopTimer(fTimer);
  fTimer = main_.StartTimer(std::chrono::milliseconds(200), [this] { UpdateElapsed(); });
}

// Replaces the engine, after giving the previous one up to 5 seconds to end. The callbacks arrive
// on the main thread, so they touch the controller's fields without a lock.
void TScannerController::InitializeScanEngine() {
  if (fScanEngine) fScanEngine->StopAndWait(std::chrono::milliseconds(5000));  // the last scan's engine goes
  fScanEngine = TScanEngine::Create(main_);
  TScanEngine& e = *fScanEngine;
  e.OnCalculated = [this](int count) {
    if (fView) fView->ScannerSetProgressMax(count);
  };
  e.OnDone = [this] {
    // Results and log are filled before the view hears that the scan is finished.
    ScanDone(fScanEngine->ObjectCount());
    if (fView) fView->ScannerUpdateState(TScannerState::ssFinished, stQuick);
  };
  e.OnScannerStart = [this](int caption) {
    if (fView) fView->ScannerUpdateStateCaption(caption);
  };
  // Without a threat storage the finding is dropped. The count shown is the storage's total after
  // the add.
  e.OnFound = [this](std::unique_ptr<TThreatBaseItem> threat) {
    if (!fThreatStorageController) return;
    fThreatStorageController->Add(std::move(threat));
    if (fView) fView->ScannerUpdateThreatCount(static_cast<int>(fThreatStorageController->GetCount()));
  };
  e.OnException = [this](const std::string& error, const std::string& item, const std::string& module) {
    if (OnError) OnError(error, item, module);
  };
}

// Setting fTimer to 0 marks that no timer runs; Resume relies on this to start one, and calling
// Resume twice does not start a second.
void TScannerController::Pause() {
  if (fTimer) main_.StopTimer(fTimer);
  fTimer = 0;
  if (fScanEngine) fScanEngine->Pause();
}

void TScannerController::Resume() {
  if (!fTimer) fTimer = main_.StartTimer(std::chrono::milliseconds(200), [this] { UpdateElapsed(); });
  if (fScanEngine) fScanEngine->Resume();
}

// Lifts a pause, asks the scanners to stop and closes the results at once, without waiting for the
// threads. The object count is therefore the one known at this moment.
void TScannerController::Abort() {
  if (!fScanEngine) return;
  fScanEngine->Resume();
  fScanEngine->Stop();
  ScanDone(fScanEngine->ObjectCount());
  if (fView) fView->ScannerUpdateState(TScannerState::ssAborted, stQuick);
}

void TScannerController::UpdateElapsed() {
  if (!fView) return;
  fView->ScannerUpdateTimeElapsed(Elapsed());
  if (fScanEngine) fView->ScannerUpdateProgress(fScanEngine->GetCurrentObject(), fScanEngine->GetProcessedCount());
}

// Closes a scan for both OnDone and Abort. The last UpdateElapsed gives the view final values that
// the stopped timer would no longer deliver.
void TScannerController::ScanDone(int object_count) {
  if (fTimer) main_.StopTimer(fTimer);
  fTimer = 0;
  UpdateElapsed();
  // Stands in for a missing threat storage, so the view and the log still get a list, an empty
  // one.
  static const TThreatStorageController::List kNone;
  const auto& threats = fThreatStorageController ? fThreatStorageController->GetList() : kNone;
  if (fView) fView->ScannerFillResults(threats);
  if (!fLogController) return;
  // The log's fields are set before Save and Add use it. With AutomaticLog off, the current log is
  // still filled but neither saved nor added.
  TScanLog& log = fLogController->GetCurrentLog();
  log.TimeElapsed = Elapsed();
  log.ObjectScanned = object_count;
  log.LogThreats(threats);
  if (fSettings && fSettings->AutomaticLog) {
    // An exception from Save also skips Add.
    try {
      fLogController->Save(fSettings->OpenLog);
      fLogController->Add(log);
    } catch (const std::exception& e) {
      // Said, not swallowed: a log the user expects and does not get.
      if (OnLogError) OnLogError(e.what());
      else TReportError::Send(e, "ScanLog");
    }
  }
}

}  // namespace kv
