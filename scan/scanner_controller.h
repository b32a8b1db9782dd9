// TScannerController turns a request for a scan (a ScanRequest: quick, full,
// flash, custom, command line) into a run of the scan engine: it picks the kind's
// scanners, hands the engine the options and the ignore list, forwards the
// engine's events to the view, stores findings in the threat storage,
// keeps the elapsed time ticking (every 200 ms), and at the end fills the
// results and the scan log. It lives on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/settings_model.h"
#include "engine/api/core.h"
#include "platform/inspected_system.h"
#include "remedy/ignore_list.h"
#include "remedy/threat_storage.h"
#include "report/scan_log.h"
#include "scan/file_scanners.h"
#include "scan/system_scanners.h"
#include "scan/scan_engine.h"

namespace kv {

enum TScanType : uint8_t { stQuick = 180, stFull = 181, stFlash = 182, stCustom = 184, stCommandLine = 185 };
enum class TScannerState { ssLoadingDatabase = 0, ssStarted = 1, ssAborted = 2, ssFinished = 3 };

// The check options of a scan with these settings: the program's own
// (KV_OPT_DEFAULT), with the size cap (large objects passed by) when the
// setting SkipLarge is on.
int32_t ScanOptionsFor(const TSettingsModel* settings);

// One scan: its kind and what shapes it beyond the settings. A value, handed
// over whole to TScannerController::Scan. (Every member has an initializer,
// so ScanRequest{kind, paths} leaves the rest as they are.)
struct ScanRequest {
  TScanType kind = stQuick;
  // The folder list of stCustom, the command line's paths of stCommandLine;
  // the other kinds take their places from the inspected system.
  std::vector<std::string> paths{};
  // Check options instead of the settings' (kvscan --options).
  std::optional<int32_t> options{};
  // Check options added to either (kvscan --archives, --all-containers).
  int32_t extra_options = 0;
  // The cloud lookup of stCustom: the service's address (CloudUrlFor of
  // app/core/network_settings.h) and how to reach it; empty: no lookup.
  std::string cloud_url{};
  HttpSettings cloud_http{};
};

class TScannerController;

class IScannerView {
 public:
  virtual ~IScannerView() = default;
  virtual void ScannerUpdateProgress(const std::string& current_file, int objects_scanned) = 0;
  virtual void ScannerUpdateThreatCount(int count) = 0;
  virtual void ScannerUpdateTimeElapsed(int64_t seconds) = 0;
  virtual void ScannerUpdateState(TScannerState state, uint8_t scan_type) = 0;
  virtual void ScannerUpdateStateCaption(int caption) = 0;
  virtual void ScannerSetProgressMax(int count) = 0;
  virtual void ScannerFillResults(const TThreatStorageController::List& threats) = 0;
  virtual void ScannerRegisterController(TScannerController* controller) = 0;
};

class TScannerController {
 public:
  // `system` is the inspected system the kinds' folder lists come from.
  TScannerController(IScannerView* view, IMainThread& main, const platform::InspectedSystem& system);
  ~TScannerController();
  TScannerController(const TScannerController&) = delete;
  TScannerController& operator=(const TScannerController&) = delete;

  void SetIgnoreListController(TIgnoreListController* c) { fIgnoreListController = c; }
  void SetLogController(TLogController* c) { fLogController = c; }
  void SetSettingsController(const TSettingsModel* s) { fSettings = s; }
  void SetThreatStorageController(TThreatStorageController* c) { fThreatStorageController = c; }

  void Scan(const ScanRequest& request);
  void Scan(TScanType scan_type) { Scan(ScanRequest{scan_type}); }  // a kind with no paths of its own
  void Scan(const std::vector<std::string>& folder_list);            // a custom scan of these
  void Pause();
  void Resume();
  void Abort();
  bool GetScanRunning() const { return fScanEngine && fScanEngine->Running(); }
  const std::shared_ptr<TScanEngine>& ScanEngine() const { return fScanEngine; }
  // Seconds since the scan started.
  int64_t Elapsed() const;

  // Hooks and events, the same for every scan (what one scan is to do is
  // its ScanRequest).
  // Shapes every file scanner before the scan starts (kvscan sets its
  // thread count and listens to each checked file).
  std::function<void(TFileScanner&)> ConfigureFileScanner;
  // The same for each system scanner (tests put in their own engine check).
  std::function<void(SystemScanner&)> ConfigureSystemScanner;
  // Errors of the scan (engine and scanners), and a scan log that could not
  // be written; by default they go to the error reporter.
  std::function<void(const std::string& error, const std::string& item, const std::string& module)> OnError;
  std::function<void(const std::string& error)> OnLogError;

 private:
  void InitializeScanEngine();
  void UpdateElapsed();
  void ScanDone(int object_count);

  IScannerView* fView;
  IMainThread& main_;
  const platform::InspectedSystem& system_;
  TIgnoreListController* fIgnoreListController = nullptr;
  TLogController* fLogController = nullptr;
  const TSettingsModel* fSettings = nullptr;
  TThreatStorageController* fThreatStorageController = nullptr;
  int fTimer = 0;
  double fStartTime = 0;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<TScanEngine> fScanEngine;
  ScanRequest request_;  // the last scan's
};

}  // namespace kv
