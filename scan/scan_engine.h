// TScanEngine runs one scan: a list of scanners, each inspecting one kind of
// object. A counting thread sums the scanners' object counts (to size the
// progress bar) while a scanning thread runs the scanners one after
// another; every event reaches its receiver on the main thread, the
// calling thread waiting until it has been handled. A scan that runs to
// its end ends with its count whole: when the scanners are done before the
// count (a scan of a few files can be), the end waits for it, so
// OnCalculated comes before OnDone and ObjectCount is the total there.
//
// TScannerBase is what every scanner shares: pause and termination, the
// ignore-list filter, the scan's cache of examined objects, and the
// hand-over of findings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/main_thread.h"
#include "lib/thread_factory.h"
#include "remedy/ignore_list.h"
#include "remedy/threats.h"

namespace kv {

// The examined objects of one scan, by the MD5 of their full path.
class ScanCache {
 public:
  bool Contains(const std::string& path) const;
  void Add(const std::string& path);
  size_t Size() const;

 private:
  static std::string Key(const std::string& path);
  mutable std::mutex lock_;
  std::unordered_set<std::string> keys_;
};

using ThreatNotify = std::function<void(std::unique_ptr<TThreatBaseItem>)>;
using ExceptionNotify = std::function<void(const std::string& error, const std::string& item, const std::string& module)>;

class TScannerBase {
 public:
  TScannerBase() = default;
  virtual ~TScannerBase() = default;
  TScannerBase(const TScannerBase&) = delete;
  TScannerBase& operator=(const TScannerBase&) = delete;

  void Scan() { DoScan(); }
  void Terminate() { DoTerminate(); }
  bool Terminated() const { return fTerminated.load(); }
  bool Paused() const { return fPaused.load(); }
  void SetPaused(bool paused);

  virtual int GetObjectCount() = 0;
  virtual int GetCaption() const = 0;

  // Set by the engine.
  ThreatNotify OnFound;
  ExceptionNotify OnException;
  const std::vector<TIgnoreItem>* IgnoreList = nullptr;  // shared, read without a lock
  int32_t ScanOptions = 0;
  void SetScanCache(std::shared_ptr<ScanCache> cache);

  int ProcessedCount() const { return fProcessedCount.load(); }
  std::string CurrentObject() const;

 protected:
  virtual void DoScan() = 0;
  // Ends the scan at the scanner's next check; the cache is no longer used.
  virtual void DoTerminate();
  // Waits while paused (and not terminated). Scanners call it between objects.
  void CheckPaused();
  void DoException(const std::string& error, const std::string& item, const std::string& module);

  bool IsInScanCache(const std::string& path) const;
  void AddToScanCache(const std::string& path);
  // The ignore rule (remedy/ignore_list.h) with the scan's ignore list.
  bool IsIgnored(TThreatCategory category, const std::string& value, const std::string& value_ex) const;
  bool IsThreatIgnored(const TThreatBaseItem& threat) const;
  // Hands a finding on (or drops it: ignored, no receiver, terminated). A
  // file finding gets its file's information record first.
  void DoFound(std::unique_ptr<TThreatBaseItem> threat);
  // Gives a finding what the scanner knows of the object it checked (the
  // identity of a file or folder) before it is handed on.
  virtual void StampFound(TThreatBaseItem&) {}

  void SetCurrentObject(std::string object);
  std::atomic<int> fProcessedCount{0};

 private:
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fPaused{false};
  mutable std::mutex pause_lock_;
  std::condition_variable resume_;
  mutable std::mutex cache_lock_;
  mutable IgnorePathForm ignore_paths_;  // the spelling the ignore list compares paths in
  std::shared_ptr<ScanCache> fScanCache;
  mutable std::mutex object_lock_;
  std::string fCurrentObject;
};

class TScanEngine : public std::enable_shared_from_this<TScanEngine> {
 public:
  // Engines are shared: the scan's threads hold the engine while they run.
  static std::shared_ptr<TScanEngine> Create(IMainThread& main);
  ~TScanEngine();

  // Takes the scanner and routes its findings and errors to the engine's
  // receivers on the main thread.
  void Add(std::unique_ptr<TScannerBase> scanner);
  void Start();
  // Ends the scan at every scanner's next check; does not wait.
  void Stop();
  void Pause();
  void Resume();
  // Stop, then wait (at most `timeout`) for the engine's threads; the main
  // thread's work is answered while waiting. What still runs is forgotten.
  bool StopAndWait(std::chrono::milliseconds timeout);

  bool Running() const { return fRunning.load(); }
  int ObjectCount() const { return fObjectCount.load(); }
  int GetProcessedCount() const;
  std::string GetCurrentObject() const;
  const std::vector<std::unique_ptr<TScannerBase>>& Scanners() const { return fScannerList; }
  ScanCache& GetScanCache() { return *fScanCache; }

  std::function<void(int)> OnCalculated;
  std::function<void()> OnDone;
  ThreatNotify OnFound;
  std::function<void(int)> OnScannerStart;
  ExceptionNotify OnException;
  const std::vector<TIgnoreItem>* IgnoreList = nullptr;
  int32_t ScanOptions = 0;

 private:
  explicit TScanEngine(IMainThread& main);
  void Counting();
  void Scanning();
  // Waits until the counting thread has ended; false when the engine was
  // stopped first.
  bool WaitForCount();

  IMainThread& main_;
  std::atomic<bool> fRunning{false};
  std::vector<std::unique_ptr<TScannerBase>> fScannerList;
  std::unique_ptr<TThreadFactory> fThreadPool;
  std::atomic<int> fObjectCount{0};
  std::atomic<int> fProcessedCount{0};
  std::atomic<TScannerBase*> fCurrentScanner{nullptr};
  std::atomic<bool> fTerminated{false};
  std::shared_ptr<ScanCache> fScanCache = std::make_shared<ScanCache>();
  // The end of the counting thread, which the end of a scan waits for.
  std::mutex count_lock_;
  std::condition_variable count_ended_;
  bool count_done_ = false;
};

}  // namespace kv
