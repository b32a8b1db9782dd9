// TScannerController turns a request for a scan (quick, full, flash,
// custom, command line) into a run of the scan engine: it picks the kind's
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

// The check options of every scan; 0x100 (large objects passed by) is added
// when the setting SkipLarge is on.
inline constexpr int32_t kScanOptions = 0x102FF;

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
  // The command line's paths, for the kind stCommandLine.
  void SetCommandLine(std::vector<std::string> params) { fParams = std::move(params); }

  void Scan(uint8_t scan_type);
  void Scan(const std::vector<std::string>& folder_list);  // a custom scan of these
  void Pause();
  void Resume();
  void Abort();
  bool GetScanRunning() const { return fScanEngine && fScanEngine->Running(); }
  const std::shared_ptr<TScanEngine>& ScanEngine() const { return fScanEngine; }
  // Seconds since the scan started.
  int64_t Elapsed() const;

  // Check options instead of the settings' (kvscan --options).
  std::optional<int32_t> OptionsOverride;
  // Check options added to either (kvscan --archives, --all-containers).
  int32_t ExtraOptions = 0;
  // The cloud lookup of custom scans: the service's address (CloudUrlFor of
  // app/core/network_settings.h) and how to reach it; empty: no lookup.
  std::string CloudUrl;
  HttpSettings CloudHttp;
  // Shapes every file scanner before the scan starts (kvscan sets its
  // thread count and listens to each checked file).
  std::function<void(TFileScanner&)> ConfigureFileScanner;
  // The same for each system scanner (tests put in their own engine check).
  std::function<void(TSystemScanner&)> ConfigureSystemScanner;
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
  std::vector<std::string> fFolderList;
  std::vector<std::string> fParams;
};

}  // namespace kv
