#include "scan/scan_engine.h"

#include <exception>

#include "lib/md5.h"
#include "lib/str_utils.h"

namespace kv {

// ---- the scan cache ----

std::string ScanCache::Key(const std::string& path) {
  const TMD5Digest d = MD5OfString(path);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool ScanCache::Contains(const std::string& path) const {
  const std::string key = Key(path);
  std::lock_guard<std::mutex> hold(lock_);
  return keys_.count(key) != 0;
}

void ScanCache::Add(const std::string& path) {
  std::string key = Key(path);
  std::lock_guard<std::mutex> hold(lock_);
  keys_.insert(std::move(key));
}

size_t ScanCache::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return keys_.size();
}

// ---- scanners ----

void TScannerBase::SetPaused(bool paused) {
  {
    std::lock_guard<std::mutex> hold(pause_lock_);
    fPaused = paused;
  }
  if (!paused) resume_.notify_all();
}

void TScannerBase::SetScanCache(std::shared_ptr<ScanCache> cache) {
  std::lock_guard<std::mutex> hold(cache_lock_);
  fScanCache = std::move(cache);
}

std::string TScannerBase::CurrentObject() const {
  std::lock_guard<std::mutex> hold(object_lock_);
  return fCurrentObject;
}

void TScannerBase::SetCurrentObject(std::string object) {
  std::lock_guard<std::mutex> hold(object_lock_);
  fCurrentObject = std::move(object);
}

void TScannerBase::DoTerminate() {
  {
    std::lock_guard<std::mutex> hold(pause_lock_);
    fTerminated = true;
  }
  resume_.notify_all();  // a terminated scanner does not stay paused
  SetScanCache(nullptr);
}

void TScannerBase::CheckPaused() {
  std::unique_lock<std::mutex> hold(pause_lock_);
  resume_.wait(hold, [&] { return !fPaused || fTerminated; });
}

void TScannerBase::DoException(const std::string& error, const std::string& item, const std::string& module) {
  if (OnException) OnException(error, item, module);
}

bool TScannerBase::IsInScanCache(const std::string& path) const {
  std::lock_guard<std::mutex> hold(cache_lock_);
  return fScanCache && fScanCache->Contains(path);
}

void TScannerBase::AddToScanCache(const std::string& path) {
  std::lock_guard<std::mutex> hold(cache_lock_);
  if (fScanCache) fScanCache->Add(path);
}

bool TScannerBase::IsIgnored(TThreatCategory category, const std::string& value, const std::string& value_ex) const {
  return IgnoreList && kv::IsIgnored(*IgnoreList, ignore_paths_, category, value, value_ex);
}

bool TScannerBase::IsThreatIgnored(const TThreatBaseItem& threat) const {
  return IgnoreList && kv::IsThreatIgnored(*IgnoreList, ignore_paths_, threat);
}

void TScannerBase::DoFound(std::unique_ptr<TThreatBaseItem> threat) {
  if (!threat || IsThreatIgnored(*threat)) return;
  if (!OnFound || Terminated()) return;
  StampFound(*threat);
  threat->DescribeFile();
  OnFound(std::move(threat));
}

// ---- the engine ----

std::shared_ptr<TScanEngine> TScanEngine::Create(IMainThread& main) {
  return std::shared_ptr<TScanEngine>(new TScanEngine(main));
}

TScanEngine::TScanEngine(IMainThread& main) : main_(main), fThreadPool(std::make_unique<TThreadFactory>(&main)) {}

TScanEngine::~TScanEngine() {
  if (fRunning) Stop();
  fThreadPool.reset();  // waits up to 5000 ms for the counting and scanning threads
}

void TScanEngine::Add(std::unique_ptr<TScannerBase> scanner) {
  // The forwarders reach the engine's receivers on the main thread; the
  // engine outlives its scanners, which it owns.
  scanner->OnFound = [this](std::unique_ptr<TThreatBaseItem> threat) {
    // Synchronize returns once the main thread has run this: the threat
    // is handed over there (or dropped with no receiver).
    main_.Synchronize([&] {
      if (OnFound) OnFound(std::move(threat));
    });
  };
  scanner->OnException = [this](const std::string& error, const std::string& item, const std::string& module) {
    main_.Synchronize([&] {
      if (OnException) OnException(error, item, module);
    });
  };
  fScannerList.push_back(std::move(scanner));
}

void TScanEngine::Start() {
  fRunning = true;
  for (auto& s : fScannerList) {
    s->IgnoreList = IgnoreList;
    s->SetScanCache(fScanCache);
    s->ScanOptions = ScanOptions;
  }
  auto self = shared_from_this();
  fThreadPool->CreateThread([self] { self->Counting(); });
  fThreadPool->CreateThread([self] { self->Scanning(); });
}

void TScanEngine::Counting() {
  // However the count ends, the end of the scan learns of it.
  struct Ended {
    TScanEngine& engine;
    ~Ended() {
      {
        std::lock_guard<std::mutex> hold(engine.count_lock_);
        engine.count_done_ = true;
      }
      engine.count_ended_.notify_all();
    }
  } ended{*this};
  try {
    for (auto& s : fScannerList) {
      fObjectCount += s->GetObjectCount();
      if (fTerminated) return;
    }
    const int total = fObjectCount.load();
    // Checked on the main thread: once the scan is done there, the count
    // no longer arrives.
    main_.Synchronize([&] {
      if (!fTerminated && OnCalculated) OnCalculated(total);
    });
  } catch (const std::exception& e) {
    const std::string what = e.what();
    main_.Synchronize([&] {
      if (OnException) OnException(what, "Calculating thread", "Scanner");
    });
  }
}

void TScanEngine::Scanning() {
  try {
    for (auto& s : fScannerList) {
      fCurrentScanner = s.get();
      const int caption = s->GetCaption();
      main_.Synchronize([&] {
        if (OnScannerStart) OnScannerStart(caption);
      });
      s->Scan();
      fProcessedCount += s->ProcessedCount();
      if (fTerminated) return;  // stopped: no OnDone, Stop has set Running
    }
    fCurrentScanner = nullptr;
    // The count may still be walking (it started with the scan): cutting it
    // short would leave the scan's total, and its log's "Objects scanned",
    // at what it had reached. Stopped while waiting: as a stop during the
    // scan, no OnDone.
    if (!WaitForCount()) return;
    fTerminated = true;
    for (auto& s : fScannerList) s->Terminate();
    main_.Synchronize([&] {
      if (OnDone) OnDone();
    });
    fRunning = false;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    main_.Synchronize([&] {
      if (OnException) OnException(what, "Scanning thread", "Scanner");
    });
  }
}

void TScanEngine::Stop() {
  fTerminated = true;
  for (auto& s : fScannerList) s->Terminate();
  fRunning = false;
  {
    // Taken so that a scan's end about to wait for the count sees the stop.
    std::lock_guard<std::mutex> hold(count_lock_);
  }
  count_ended_.notify_all();
}

bool TScanEngine::WaitForCount() {
  std::unique_lock<std::mutex> hold(count_lock_);
  count_ended_.wait(hold, [&] { return count_done_ || fTerminated.load(); });
  return !fTerminated;
}

void TScanEngine::Pause() {
  for (auto& s : fScannerList) s->SetPaused(true);
}

void TScanEngine::Resume() {
  for (auto& s : fScannerList) s->SetPaused(false);
}

bool TScanEngine::StopAndWait(std::chrono::milliseconds timeout) {
  Resume();
  Stop();
  return fThreadPool->WaitAll(timeout);
}

int TScanEngine::GetProcessedCount() const {
  TScannerBase* current = fCurrentScanner.load();
  if (fRunning && current) return fProcessedCount + current->ProcessedCount();
  return fProcessedCount;
}

std::string TScanEngine::GetCurrentObject() const {
  TScannerBase* current = fCurrentScanner.load();
  if (fRunning && current) return current->CurrentObject();
  return "";
}

}  // namespace kv
