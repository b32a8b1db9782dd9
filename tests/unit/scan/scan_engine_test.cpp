// The scan engine: its main-thread events, scanners' pause, resume and
// abort, the ignore filter and the scan cache; the file scanners' lists
// and walks; the engine binding on the bundled database.
#include "scan/scan_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/report_error.h"
#include "platform/inspected_system.h"
#include "platform/offline/offline_windows.h"
#include "tests/support/windows_volume.h"
#include "remedy/threat_storage.h"
#include "scan/file_scanners.h"
#include "scan/virus_checker.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;
using namespace std::chrono_literals;

namespace {

// Files whose text starts with "EVIL" are detected.
FileCheck FakeCheck(const std::string& file, int32_t, const int32_t*) {
  FileCheck c;
  if (kvtest::ReadFile(file).rfind("EVIL", 0) == 0) {
    c.detected = 1;
    c.name = "Trojan.Test.Evil";
  }
  return c;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  kvtest::WriteFile(file, text);
}

// A scanner of numbered objects; object i is a finding when `found` says so.
class CountingScanner : public TScannerBase {
 public:
  CountingScanner(int objects, int caption, std::function<bool(int)> found = {})
      : objects_(objects), caption_(caption), found_(std::move(found)) {}
  int GetObjectCount() override { return objects_; }
  int GetCaption() const override { return caption_; }

 protected:
  void DoScan() override {
    for (int i = 0; i < objects_ && !Terminated(); ++i) {
      CheckPaused();
      ++fProcessedCount;
      SetCurrentObject("/objects/" + std::to_string(caption_) + "/" + std::to_string(i));
      if (found_ && found_(i))
        DoFound(std::make_unique<TThreatFileItem>("/objects/" + std::to_string(caption_) + "/" + std::to_string(i), "T", 5));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

 private:
  int objects_, caption_;
  std::function<bool(int)> found_;
};

// Everything an engine reports, in order, as the main thread saw it.
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::unique_ptr<TThreatBaseItem>> threats;
  bool done = false;
  bool calculated = false;
  void Wire(TScanEngine& e, EventLoop& loop) {
    e.OnCalculated = [&](int n) {
      EXPECT_TRUE(loop.IsMainThread());
      events.push_back("calculated " + std::to_string(n));
      calculated = true;
    };
    e.OnScannerStart = [&](int c) { events.push_back("start " + std::to_string(c)); };
    e.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) {
      EXPECT_TRUE(loop.IsMainThread());
      threats.push_back(std::move(t));
    };
    e.OnDone = [&] {
      events.push_back("done");
      done = true;
    };
    e.OnException = [&](const std::string& err, const std::string& item, const std::string& module) {
      events.push_back("error " + err + "|" + item + "|" + module);
    };
  }
};

}  // namespace

TEST(EventLoop, RunsHandedOverWorkAndTimersOnItsThread) {
  EventLoop loop;
  std::atomic<int> ran{0};
  std::atomic<bool> rethrown{false};
  std::thread worker([&] {
    loop.Synchronize([&] {
      EXPECT_TRUE(loop.IsMainThread());
      ++ran;
    });
    loop.Queue([&] { ++ran; });
    try {
      loop.Synchronize([] { throw std::runtime_error("on the main thread"); });
    } catch (const std::runtime_error&) {
      rethrown = true;  // what the work raised reaches the thread that handed it over
    }
  });
  int ticks = 0;
  const int timer = loop.StartTimer(5ms, [&] { ++ticks; });
  loop.RunFor(5s, [&] { return ran == 2 && rethrown && ticks >= 3; });
  worker.join();
  loop.StopTimer(timer);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(rethrown);
  EXPECT_GE(ticks, 3);
}

TEST(ThreadFactory, AWaitThatTimesOutForgetsTheThreadAndTheMainThreadIsAnswered) {
  EventLoop loop;
  auto factory = std::make_unique<TThreadFactory>(&loop);
  std::atomic<bool> release{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> ended{false};
  factory->CreateThread([&] {
    loop.Synchronize([&] { answered = true; });  // answered while the main thread waits
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  EXPECT_FALSE(factory->WaitAll(50ms));
  EXPECT_TRUE(answered);
  factory.reset();  // the forgotten thread lives on
  EXPECT_FALSE(ended);
  release = true;
  while (!ended) std::this_thread::sleep_for(1ms);
}

TEST(ScanEngine, EventsArriveOnTheMainThreadInOrder) {
  EventLoop loop;
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  engine->Add(std::make_unique<CountingScanner>(20, 122, [](int i) { return i % 10 == 3; }));
  engine->Add(std::make_unique<CountingScanner>(30, 121, [](int i) { return i == 7; }));
  engine->Start();
  EXPECT_TRUE(engine->Running());
  loop.RunFor(10s, [&] { return rec.done; });
  ASSERT_TRUE(rec.done);
  EXPECT_EQ(engine->ObjectCount(), 50);
  EXPECT_EQ(engine->GetProcessedCount(), 50);
  EXPECT_EQ(rec.threats.size(), 3u);
  // Scanner starts in order; the count arrives once, never after the end.
  std::vector<std::string> starts;
  for (const auto& e : rec.events)
    if (e.rfind("start", 0) == 0) starts.push_back(e);
  EXPECT_EQ(starts, (std::vector<std::string>{"start 122", "start 121"}));
  EXPECT_EQ(rec.events.back(), "done");
  EXPECT_LE(std::count(rec.events.begin(), rec.events.end(), "calculated 50"), 1);
  EXPECT_TRUE(engine->StopAndWait(5s));
  EXPECT_FALSE(engine->Running());  // it ends right after OnDone has been handled
}

TEST(ScanEngine, IgnoredAndLateFindingsAreDroppedAndTheCacheEndsWithTheScanner) {
  EventLoop loop;
  kvtest::TempDir dir;
  TIgnoreListController ignore(nullptr, dir / "exclusions.dat");
  ignore.AddEntry(TThreatCategory::tcFolder, "/objects/121", "");
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  engine->IgnoreList = &ignore.GetList();
  engine->Add(std::make_unique<CountingScanner>(10, 121, [](int) { return true; }));
  engine->Add(std::make_unique<CountingScanner>(10, 122, [](int i) { return i < 2; }));
  engine->Start();
  loop.RunFor(10s, [&] { return rec.done; });
  ASSERT_TRUE(rec.done);
  EXPECT_TRUE(engine->StopAndWait(10s));
  ASSERT_EQ(rec.threats.size(), 2u);  // all of 121 were in the ignored folder
  EXPECT_EQ(static_cast<TThreatFileItem&>(*rec.threats[0]).FileName, "/objects/122/0");

  // The cache: shared while the scan runs, gone from a terminated scanner.
  struct CacheProbe : CountingScanner {
    CacheProbe() : CountingScanner(0, 1) {}
    using TScannerBase::AddToScanCache;
    using TScannerBase::IsInScanCache;
  } probe;
  auto cache = std::make_shared<ScanCache>();
  probe.SetScanCache(cache);
  probe.AddToScanCache("/a");
  EXPECT_TRUE(probe.IsInScanCache("/a"));
  EXPECT_FALSE(probe.IsInScanCache("/b"));
  probe.Terminate();
  EXPECT_FALSE(probe.IsInScanCache("/a"));
  probe.AddToScanCache("/c");
  EXPECT_EQ(cache->Size(), 1u);
}

namespace {

// A scanner whose count ends only after its scan has, as the count of a
// folder can end after the scan of the few files in it: the count waits
// until the scan is done, then for one round on the main thread, and stops
// (with what it has counted) when the scanner is terminated, as a walk
// does.
class CountsAfterItsScan : public TScannerBase {
 public:
  explicit CountsAfterItsScan(IMainThread& main, bool count_ends = true) : main_(main), count_ends_(count_ends) {}
  int GetObjectCount() override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return scanned_ || Terminated(); });
    }
    if (!count_ends_) {
      // A count still walking when the engine is stopped.
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return Terminated(); });
      return 0;
    }
    main_.Synchronize([] {});
    int counted = 0;
    for (int i = 0; i < 3 && !Terminated(); ++i) ++counted;
    return counted;
  }
  int GetCaption() const override { return 121; }
  bool Scanned() {
    std::lock_guard<std::mutex> hold(lock_);
    return scanned_;
  }

 protected:
  void DoScan() override {
    fProcessedCount += 3;
    {
      std::lock_guard<std::mutex> hold(lock_);
      scanned_ = true;
    }
    changed_.notify_all();
    main_.Queue([] {});  // the main thread looks again at what it waits for
  }
  void DoTerminate() override {
    TScannerBase::DoTerminate();
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
  }

 private:
  IMainThread& main_;
  bool count_ends_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool scanned_ = false;
};

}  // namespace

TEST(ScanEngine, AScanEndsWithItsCountWholeWhenTheCountEndsLast) {
  EventLoop loop;
  {
    auto engine = TScanEngine::Create(loop);
    Recorder rec;
    rec.Wire(*engine, loop);
    int count_at_end = -1;
    engine->OnDone = [&] {
      count_at_end = engine->ObjectCount();
      rec.events.push_back("done");
      rec.done = true;
    };
    engine->Add(std::make_unique<CountsAfterItsScan>(loop));
    engine->Start();
    loop.RunFor(10s, [&] { return rec.done; });
    ASSERT_TRUE(rec.done);
    EXPECT_EQ(count_at_end, 3);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start 121", "calculated 3", "done"}));
    EXPECT_TRUE(engine->StopAndWait(10s));
  }
  // A stop while the end waits for the count: no OnDone, and no thread is
  // left waiting.
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  auto scanner = std::make_unique<CountsAfterItsScan>(loop, false);
  auto* probe = scanner.get();
  engine->Add(std::move(scanner));
  engine->Start();
  loop.RunFor(10s, [&] { return probe->Scanned(); });
  ASSERT_TRUE(probe->Scanned());
  EXPECT_TRUE(engine->StopAndWait(10s));
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(rec.events, std::vector<std::string>{"start 121"});
}

TEST(ScanEngine, PauseResumeAndAbortInALoopNeverHang) {
  kvtest::TempDir dir;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 150; ++f) Write(dir / ("d" + std::to_string(d)) / (std::to_string(f) + ".exe"), f % 50 ? "x" : "EVIL");
  EventLoop loop;
  for (int round = 0; round < 30; ++round) {
    auto engine = TScanEngine::Create(loop);
    Recorder rec;
    rec.Wire(*engine, loop);
    auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{dir.path().string()}, &loop);
    scanner->Check = FakeCheck;
    scanner->CheckerThreads = 4;
    engine->Add(std::make_unique<CountingScanner>(round % 5, 122));
    engine->Add(std::move(scanner));
    engine->Start();
    loop.RunFor(std::chrono::milliseconds(round % 7));
    engine->Pause();
    loop.RunFor(std::chrono::milliseconds(round % 3));
    if (round % 2) engine->Resume();
    // Abort: resume, stop, and the threads end (answered while waited for).
    EXPECT_TRUE(engine->StopAndWait(10s)) << round;
    EXPECT_FALSE(engine->Running());
  }
}

TEST(FileScanners, WhatEachKindWalksAndChecks) {
  kvtest::TempDir dir;
  Write(dir / "a/clean.exe", "x");
  Write(dir / "a/evil.exe", "EVIL");
  Write(dir / "a/SETUP.EXE", "EVIL");     // upper-case extension: not in a walk with an extension list
  Write(dir / "a/notes.txt", "EVIL");     // not an executable extension
  Write(dir / "a/sub/deep.dll", "EVIL");
  Write(dir / "b/other.exe", "EVIL");
  Write(dir / "single.txt", "EVIL");
  ASSERT_EQ(::mkfifo((dir / "a/pipe.exe").c_str(), 0600), 0);
  EventLoop loop;
  auto run = [&](std::unique_ptr<TFileScanner> scanner, const std::vector<TIgnoreItem>* ignore = nullptr) {
    scanner->Check = FakeCheck;
    scanner->CheckerThreads = 3;
    std::set<std::string> checked;
    std::mutex m;
    scanner->OnChecked = [&](const std::string& f, const FileCheck&) {
      std::lock_guard<std::mutex> hold(m);
      EXPECT_TRUE(checked.insert(f).second) << f << " checked twice";
    };
    auto* raw = scanner.get();
    auto engine = TScanEngine::Create(loop);
    Recorder rec;
    rec.Wire(*engine, loop);
    engine->IgnoreList = ignore;
    engine->Add(std::move(scanner));
    engine->Start();
    // The count runs beside the scan and may end after it: both are awaited
    // (stopping the engine would cut the count short).
    loop.RunFor(20s, [&] { return rec.done && rec.calculated; });
    EXPECT_TRUE(rec.done);
    EXPECT_TRUE(rec.calculated);
    EXPECT_TRUE(engine->StopAndWait(10s));  // no thread outlives this frame
    std::set<std::string> found;
    for (const auto& t : rec.threats) found.insert(static_cast<TThreatFileItem&>(*t).FileName);
    struct Out {
      std::set<std::string> found;
      size_t checked;
      int count;
      uint64_t skipped;
    };
    return Out{found, checked.size(), engine->ObjectCount(), raw->Skipped()};
  };
  const std::string a = (dir / "a").string();
  // A custom scan takes every file of its folders and its files as they are.
  auto custom = run(std::make_unique<TCustomFileScanner>(std::vector<std::string>{a, (dir / "single.txt").string()}, &loop));
  EXPECT_EQ(custom.found, (std::set<std::string>{a + "/evil.exe", a + "/SETUP.EXE", a + "/notes.txt", a + "/sub/deep.dll",
                                                 (dir / "single.txt").string()}));
  EXPECT_EQ(custom.checked, 6u);
  EXPECT_EQ(custom.count, 6);
  EXPECT_EQ(custom.skipped, 1u);  // the FIFO, passed by with a reason
  // One file alone: counted 1, checked whatever its extension.
  auto one = run(std::make_unique<TCustomFileScanner>(std::vector<std::string>{(dir / "single.txt").string()}, &loop));
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.found.size(), 1u);
  // Command-line parameters: quotes stripped, executable extensions only.
  auto param = run(std::make_unique<TParamFileScanner>(std::vector<std::string>{"\"" + a + "\"", "", "\"/absent"}, &loop));
  EXPECT_EQ(param.found, (std::set<std::string>{a + "/evil.exe", a + "/sub/deep.dll"}));
  // An ignored folder is not entered.
  TIgnoreListController ignore(nullptr, dir / "exclusions.dat");
  ignore.AddEntry(TThreatCategory::tcFolder, a + "/sub", "");
  auto ignored = run(std::make_unique<TCustomFileScanner>(std::vector<std::string>{a}, &loop), &ignore.GetList());
  EXPECT_EQ(ignored.found.count(a + "/sub/deep.dll"), 0u);
  EXPECT_EQ(ignored.count, 4);
}

// Every spelling of an ignored folder gets the same answer, in the list and
// in the scan: relative, with "..", with doubled delimiters, through a link.
// Its files are never checked (so never looked up, never cleaned), a file of
// it named alone neither; on Linux a folder in other letters is another one.
TEST(FileScanners, AnIgnoredFolderIsNeverCheckedWhateverItsSpelling) {
  kvtest::TempDir dir;
  Write(dir / "tp/excluded/e.exe", "EVIL");
  Write(dir / "tp/Excluded/e.exe", "EVIL");
  Write(dir / "tp/kept.exe", "EVIL");
  fs::create_directory_symlink(dir / "tp", dir / "link");
  const std::string base = dir.path().string();
  const std::string up = base + "/../" + dir.path().filename().string();
  struct Case {
    std::string entry;
    std::string root;
    size_t checked;     // files checked
    const char* never;  // what is never among them
  };
  const Case cases[] = {
      {"tp/excluded", "tp", 2, "excluded/e.exe"},
      {"tp/excluded/", up + "/tp", 2, "excluded/e.exe"},
      {"./tp//excluded", base + "//tp", 2, "excluded/e.exe"},
      {base + "/tp/./excluded", "./tp/", 2, "excluded/e.exe"},
      {"link/excluded", "tp", 2, "excluded/e.exe"},       // the entry through a link: its real folder
      {base + "/tp/excluded", "link", 2, "excluded/e.exe"},  // the scan through one
      {"tp/excluded", "tp/excluded/e.exe", 0, "excluded/e.exe"},
      {"tp/excluded", up + "/tp/excluded/../excluded/e.exe", 0, "excluded/e.exe"},
      {"tp/Excluded", "tp/excluded/e.exe", 1, "Excluded/e.exe"},  // case counts on Linux
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EventLoop loop;
  int n = 0;
  for (const auto& c : cases) {
    TIgnoreListController ignore(nullptr, dir / ("exclusions" + std::to_string(n++) + ".dat"));
    ignore.AddEntry(TThreatCategory::tcFolder, c.entry, "");
    auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{c.root}, &loop);
    std::vector<std::string> checked;
    std::mutex m;
    scanner->Check = FakeCheck;
    scanner->OnChecked = [&](const std::string& f, const FileCheck&) {
      std::lock_guard<std::mutex> hold(m);
      checked.push_back(f);
    };
    auto engine = TScanEngine::Create(loop);
    Recorder rec;
    rec.Wire(*engine, loop);
    engine->IgnoreList = &ignore.GetList();
    engine->Add(std::move(scanner));
    engine->Start();
    loop.RunFor(20s, [&] { return rec.done && rec.calculated; });
    EXPECT_TRUE(engine->StopAndWait(10s));
    EXPECT_EQ(checked.size(), c.checked) << c.entry << " | " << c.root;
    EXPECT_EQ(engine->ObjectCount(), static_cast<int>(c.checked)) << c.entry << " | " << c.root;
    for (const auto& f : checked)
      EXPECT_EQ(f.find(c.never), std::string::npos) << c.entry << " | " << c.root << ": " << f << " checked";
  }
  fs::current_path(before);
}

// The lookup's error is the scan's to report even when it came back while
// files were still being checked: the failed request turns the lookup off
// before the walk ends. The last file's check waits for that here.
TEST(FileScanners, ACloudErrorThatEndedTheLookupDuringTheWalkIsReportedOnce) {
  kvtest::TempDir dir;
  constexpr int kFiles = 11;  // a batch of ten goes out while the walk goes on
  for (int i = 0; i < kFiles; ++i) Write(dir / "files" / ("f" + std::to_string(i)), "content " + std::to_string(i));
  kvtest::LocalServer server(dir.path(), KV_TEST_SERVER_SCRIPT, dir / "requests.log");
  std::mutex m;
  std::vector<std::string> reports;
  TReportError::SetTransport([&](const ReportSettings&, const std::string& body) {
    std::lock_guard lock(m);
    reports.push_back(body);
  });
  TReportError::Enable("http://reports.invalid/", false, "", "", "", "");

  EventLoop loop;
  auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{(dir / "files").string()}, &loop);
  TFileScanner& files = *scanner;
  scanner->Check = [](const std::string&, int32_t, const int32_t*) { return FileCheck{}; };
  scanner->CheckerThreads = 1;
  scanner->EnableCloudLookup(server.Url("404/bind/db/"), {});
  std::atomic<int> checked{0};
  std::atomic<bool> lookup_ended_first{false};
  scanner->OnChecked = [&](const std::string&, const FileCheck&) {
    if (++checked < kFiles) return;
    for (int i = 0; i < 1000 && files.PacketManager().Enabled(); ++i) std::this_thread::sleep_for(10ms);
    lookup_ended_first = !files.PacketManager().Enabled();
  };
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  engine->Add(std::move(scanner));
  engine->Start();
  loop.RunFor(30s, [&] { return rec.done && rec.calculated; });
  EXPECT_TRUE(rec.done);
  EXPECT_TRUE(engine->StopAndWait(10s));
  EXPECT_TRUE(TReportError::WaitForPending(10000));
  TReportError::Disable();
  TReportError::SetTransport(nullptr);

  EXPECT_TRUE(lookup_ended_first);
  std::lock_guard lock(m);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"message\":\"PM ErrorMessage:httpError:0:404:no lookup here\""), std::string::npos)
      << reports[0];
}

// A lookup that fails is an error of the scan, said once after the walk
// with its reason: the files it did not look up are not known to be clean.
// A lookup that works says nothing.
TEST(FileScanners, AFailedCloudLookupIsAnErrorOfTheScan) {
  kvtest::TempDir dir;
  for (int i = 0; i < 3; ++i) Write(dir / "files" / ("f" + std::to_string(i)), "content " + std::to_string(i));
  kvtest::LocalServer server(dir.path(), KV_TEST_SERVER_SCRIPT, dir / "requests.log");
  struct Case {
    std::string url;
    const char* why;  // the start of the reason; "" for no error
  } cases[] = {
      {server.Url("bind/db/"), ""},
      {server.Url("500/bind/db/"), "the lookup service answered Internal Server Error (500)"},
      {server.Url("404/bind/db/"), "the lookup service answered Not Found (404)"},
      {"http://127.0.0.1:9/bind/db/", "the lookup service could not be reached: "},
      {server.Url("garbage/bind/db/"), "the lookup service's answer could not be read"},
      // The server takes the request and never answers; the scan waits
      // LookupWaitMs for it.
      {server.Url("stall/bind/db/"), "the lookup service did not answer within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EventLoop loop;
    auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{(dir / "files").string()}, &loop);
    scanner->Check = [](const std::string&, int32_t, const int32_t*) { return FileCheck{}; };
    scanner->CheckerThreads = 1;
    scanner->LookupWaitMs = 1000;
    scanner->EnableCloudLookup(c.url, {});
    std::vector<std::string> errors;
    scanner->OnLookupError = [&](const std::string& why) { errors.push_back(why); };
    auto engine = TScanEngine::Create(loop);
    Recorder rec;
    rec.Wire(*engine, loop);
    engine->Add(std::move(scanner));
    engine->Start();
    loop.RunFor(30s, [&] { return rec.done && rec.calculated; });
    EXPECT_TRUE(rec.done);
    EXPECT_TRUE(engine->StopAndWait(10s));
    if (!*c.why) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.why, 0), 0u) << errors[0];
  }
}

TEST(FileScanners, QuickAndFullScansOnTheLocalHost) {
  auto system = platform::OpenLocalSystem();
  TQuickFileScanner quick(*system);
  EXPECT_EQ(quick.ExtensionList, QuickExtensions());
  EXPECT_FALSE(quick.DirectoryWithSubdirList.empty());
  EXPECT_NE(std::find(quick.DirectoryWithoutSubdirList.begin(), quick.DirectoryWithoutSubdirList.end(), "/usr/local/bin"),
            quick.DirectoryWithoutSubdirList.end());
  TFullFileScanner full(*system);
  EXPECT_EQ(full.DirectoryWithSubdirList, std::vector<std::string>{"/"});
  EXPECT_EQ(full.ExtensionList.back(), ".tmp");
  for (const char* kernel : {"/proc", "/sys", "/dev", "/run"})
    EXPECT_NE(std::find(full.ExcludedFolders.begin(), full.ExcludedFolders.end(), kernel), full.ExcludedFolders.end());
}

TEST(VirusChecker, TheBundledDatabaseLoadsInTheBackground) {
  EventLoop loop;
  std::atomic<int> notified{0};
  TVirusChecker::Configure(KV_BUNDLED_DB, &loop, [&] {
    EXPECT_TRUE(loop.IsMainThread());
    ++notified;
  });
  TVirusChecker::Load();
  TVirusChecker::WaitForDatabase();  // on the main thread: the notification is answered meanwhile
  EXPECT_TRUE(TVirusChecker::FirstLoadDone());
  loop.RunFor(2s, [&] { return notified == 1; });
  EXPECT_EQ(notified, 1);
  EXPECT_NE(GetDatabaseVersion(), "<initializing database...>");
  EXPECT_GT(GetBaseSignatureCount() + GetAddonSignatureCount(), 0u);
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "eicar.com", kvtest::Eicar());
  kvtest::WriteFile(dir / "clean.txt", "nothing here");
  std::string name = "stale";
  EXPECT_EQ(TVirusChecker::CheckFile((dir / "eicar.com").string(), name, 0x102FF), 1);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(TVirusChecker::CheckFile((dir / "clean.txt").string(), name, 0x102FF), 0);
  EXPECT_EQ(name, "");
}

TEST(FileScanners, HardTreesEndAndAreCounted) {
  kvtest::TempDir dir;
  const fs::path big = dir / "big";
  fs::create_directories(big);
  for (int i = 0; i < 100000; ++i) kvtest::WriteFile(big / (std::to_string(i) + ".exe"), i == 77777 ? "EVIL" : "");
  // Links that loop, a name that is not UTF-8, a FIFO and a folder that
  // cannot be entered (when not root: root enters anything).
  fs::create_directories(dir / "loop/a");
  fs::create_directory_symlink("..", dir / "loop/a/up");
  fs::create_directory_symlink(dir / "loop", dir / "loop/a/again");
  kvtest::WriteFile(dir / "loop" / "bad\xff\xfe.exe", "EVIL");
  ASSERT_EQ(::mkfifo((dir / "loop/fifo.exe").c_str(), 0600), 0);

  EventLoop loop;
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{dir.path().string()}, &loop);
  scanner->Check = FakeCheck;
  scanner->CheckerThreads = 2;
  auto* raw = scanner.get();
  engine->Add(std::move(scanner));
  engine->Start();
  loop.RunFor(300s, [&] { return rec.done; });
  ASSERT_TRUE(rec.done);
  EXPECT_TRUE(engine->StopAndWait(10s));
  EXPECT_EQ(raw->ProcessedCount(), 100001);  // every file once; links to folders are not followed
  EXPECT_EQ(engine->ObjectCount(), 100001);
  EXPECT_EQ(raw->Skipped(), 1u);  // the FIFO
  std::set<std::string> found;
  for (const auto& t : rec.threats) found.insert(static_cast<TThreatFileItem&>(*t).FileName);
  EXPECT_EQ(found, (std::set<std::string>{(big / "77777.exe").string(), (dir / "loop" / "bad\xff\xfe.exe").string()}));
}

TEST(FileScanners, QuickAndFullScansOfAnOfflineWindowsVolume) {
  kvtest::TempDir dir;
  kvtest::WriteWindowsVolume(dir.path());
  fs::create_directories(dir / "Windows/System32/drivers");
  std::string error;
  auto system = platform::OpenOfflineWindows(dir.path(), "", error);
  ASSERT_TRUE(system) << error;
  TQuickFileScanner quick(*system);
  // The Windows folders as the volume spells them, the profile of the
  // current user (Ann); her desktop is on D:, which is not this volume.
  const std::string root = dir.path().string();
  EXPECT_NE(std::find(quick.DirectoryWithSubdirList.begin(), quick.DirectoryWithSubdirList.end(),
                      root + "/Windows/System32/drivers"),
            quick.DirectoryWithSubdirList.end());
  EXPECT_NE(std::find(quick.DirectoryWithSubdirList.begin(), quick.DirectoryWithSubdirList.end(), root + "/Users/Ann"),
            quick.DirectoryWithSubdirList.end());
  EXPECT_EQ(quick.DirectoryWithoutSubdirList,
            (std::vector<std::string>{root + "/Windows", root + "/Windows/System32"}));
  TFullFileScanner full(*system);
  EXPECT_EQ(full.DirectoryWithSubdirList, std::vector<std::string>{root});
}

TEST(FileScanners, AFileThatFailsOrVanishesIsSaidAndTheScanGoesOn) {
  kvtest::TempDir dir;
  for (int i = 0; i < 50; ++i) Write(dir / "d" / (std::to_string(i) + ".exe"), i == 49 ? "EVIL" : "x");
  EventLoop loop;
  auto engine = TScanEngine::Create(loop);
  Recorder rec;
  rec.Wire(*engine, loop);
  auto scanner = std::make_unique<TCustomFileScanner>(std::vector<std::string>{dir.path().string()}, &loop);
  scanner->CheckerThreads = 1;
  scanner->InOrder = true;  // files in walk order, one at a time
  std::atomic<int> calls{0};
  scanner->Check = [&](const std::string& file, int32_t options, const int32_t* cancel) {
    if (++calls == 3) throw std::runtime_error("the engine failed");
    if (calls == 4)  // files vanish while the scan runs
      for (int i = 0; i < 40; ++i) fs::remove(dir / "d" / (std::to_string(i) + ".exe"));
    return FakeCheck(file, options, cancel);
  };
  auto* raw = scanner.get();
  engine->Add(std::move(scanner));
  engine->Start();
  loop.RunFor(30s, [&] { return rec.done; });
  ASSERT_TRUE(rec.done);
  EXPECT_TRUE(engine->StopAndWait(10s));
  EXPECT_EQ(raw->ProcessedCount(), 50);  // every file walked was handed on, vanished or not
  const auto errors = std::count_if(rec.events.begin(), rec.events.end(),
                                    [](const std::string& e) { return e.rfind("error the engine failed|", 0) == 0; });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(rec.threats.size(), 1u);  // the last file is still found
}
