// The scan controller on the bundled database: a custom scan from start to
// results and log, an abort, a flash scan with no scanner of files, and a
// scan that waits for the database.
#include "scan/scanner_controller.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/inspected_system.h"
#include "platform/offline/offline_windows.h"
#include "tests/support/windows_volume.h"
#include "lib/thread_factory.h"
#include "scan/virus_checker.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;
using namespace std::chrono_literals;

namespace {

// Notes down what the controller shows, so that a test can compare it afterwards. Plain numbers
// keep the latest value, states and captions keep the whole sequence, and ticks and fills count
// the calls.
struct View : IScannerView {
  void ScannerUpdateProgress(const std::string&, int n) override { processed = n; }
  void ScannerUpdateThreatCount(int n) override { threats = n; }
  void ScannerUpdateTimeElapsed(int64_t s) override { elapsed = s, ++ticks; }
  void ScannerUpdateState(TScannerState s, uint8_t kind) override { states.push_back({s, kind}); }
  void ScannerUpdateStateCaption(int c) override { captions.push_back(c); }
  void ScannerSetProgressMax(int n) override { max = n; }
  void ScannerFillResults(const TThreatStorageController::List& list) override { results = list.size(), ++fills; }
  void ScannerRegisterController(TScannerController* c) override { controller = c; }
  // Judges by the last state alone. With no state yet the scan has not ended, and the test for
  // empty keeps back() off an empty vector.
  bool Ended() const {
    return !states.empty() && (states.back().first == TScannerState::ssFinished || states.back().first == TScannerState::ssAborted);
  }
  int processed = 0, threats = 0, max = -1, ticks = 0, fills = 0;
  int64_t elapsed = -1;
  size_t results = 0;
  std::vector<std::pair<TScannerState, uint8_t>> states;
  std::vector<int> captions;
  TScannerController* controller = nullptr;
};

// Each test gets its own files, logs, settings and controller, while the loaded database serves
// the whole suite. Members are destroyed in reverse order of declaration, so the loop, the view
// and the system handed to the controller outlive it.
class ScannerControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LC_ALL", "C", 1);
    // Repeated for each test, because the loop passed here belongs to this fixture object and the
    // next test has another one.
    TVirusChecker::Configure(KV_BUNDLED_DB, &loop);
    if (!TVirusChecker::FirstLoadDone()) TVirusChecker::Load();  // one load for the suite
    // Three files, two of them with the EICAR text: the counts of 3 objects and 2 threats in the
    // tests come from here.
    fs::create_directories(files / "sub");
    kvtest::WriteFile(files / "sub/eicar.com", kvtest::Eicar());
    kvtest::WriteFile(files / "clean.txt", "clean");
    kvtest::WriteFile(files / "eicar2.txt", kvtest::Eicar());
    fs::create_directories(logs.path());
    settings.AutomaticLog = true;
    controller = std::make_unique<TScannerController>(&view, loop, *system);
    controller->SetIgnoreListController(&ignore);
    controller->SetLogController(&log_controller);
    controller->SetSettingsController(&settings);
    controller->SetThreatStorageController(&storage);
  }
  // The wait gives up after 30 s without failing, so callers check the state themselves. The
  // engine is then waited for too, since a final state in the view says nothing about the engine's
  // own work.
  void RunUntilEnded() {
    loop.RunFor(30s, [&] { return view.Ended(); });
    if (controller->ScanEngine()) controller->ScanEngine()->StopAndWait(10s);
  }
  void TearDown() override { controller.reset(); }

  EventLoop loop;
  kvtest::TempDir dir, logs;
  fs::path files = dir / "files";
  std::unique_ptr<platform::InspectedSystem> system = platform::OpenLocalSystem();
  View view;
  TIgnoreListController ignore{nullptr, dir / "exclusions.dat"};
  // The facts are gathered when the log controller calls this, not here: members are built before
  // SetUp loads the database, so a version read now could be from before the load.
  TLogController log_controller{nullptr, logs.path(), [] {
                                  return ScanLogFacts{"0.1.0.0", GetDatabaseVersion(), "os", "", "ann", "box"};
                                }};
  TSettingsModel settings;
  TThreatStorageController storage{nullptr};
  std::unique_ptr<TScannerController> controller;
};

}  // namespace

TEST_F(ScannerControllerTest, ACustomScanEndsInResultsAndALog) {
  EXPECT_EQ(view.controller, controller.get());
  controller->Scan(std::vector<std::string>{files.string()});
  RunUntilEnded();
  ASSERT_TRUE(view.Ended());
  EXPECT_EQ(view.states.front(), std::make_pair(TScannerState::ssStarted, static_cast<uint8_t>(184)));
  EXPECT_EQ(view.states.back().first, TScannerState::ssFinished);
  EXPECT_EQ(view.captions, std::vector<int>{121});
  EXPECT_EQ(storage.GetCount(), 2u);
  EXPECT_EQ(view.threats, 2);
  EXPECT_EQ(view.results, 2u);
  EXPECT_EQ(view.fills, 1);
  EXPECT_GE(view.ticks, 1);  // the elapsed time is shown at least at the end
  EXPECT_EQ(controller->ScanEngine()->ObjectCount(), 3);
  // The log was written and listed.
  ASSERT_EQ(log_controller.Count(), 1u);
  const std::string text = kvtest::ReadFile(log_controller.List()[0]);
  EXPECT_NE(text.find("Scan type: Custom\r\nObjects scanned: 3\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Files detected: 2\r\n"), std::string::npos) << text;
  // The cap is one more bit on the settings' options: 0x102FF | 0x100 = 0x103FF.
  EXPECT_EQ(controller->ScanEngine()->ScanOptions, 0x102FF | 0x100);  // SkipLarge is on by default

  // The ignore list takes effect in the next scan; the storage keeps what
  // it had until the results are left.
  ignore.AddEntry(TThreatCategory::tcFolder, (files / "sub").string(), "");
  // Empties the storage of the first scan's two threats, so that the count at the end is the
  // second scan's alone. With "sub" ignored, eicar2.txt is the one left to find.
  storage.Clear();
  view.states.clear();
  controller->Scan(std::vector<std::string>{files.string()});
  RunUntilEnded();
  EXPECT_EQ(storage.GetCount(), 1u);
}

TEST_F(ScannerControllerTest, AbortEndsTheScanWithResultsAndLog) {
  settings.SkipLarge = false;
  for (int i = 0; i < 300; ++i) kvtest::WriteFile(files / ("f" + std::to_string(i)), "x");
  controller->Scan(std::vector<std::string>{files.string()});
  // The abort meets a paused scan, which must end without being resumed first.
  controller->Pause();
  controller->Abort();
  // The loop has not been run since Scan, so the aborted state must have reached the view by the
  // time Abort returns.
  ASSERT_TRUE(view.Ended());
  EXPECT_EQ(view.states.back().first, TScannerState::ssAborted);
  EXPECT_FALSE(controller->GetScanRunning());
  EXPECT_EQ(view.fills, 1);
  EXPECT_EQ(log_controller.Count(), 1u);
  EXPECT_EQ(controller->ScanEngine()->ScanOptions, 0x102FF);
  EXPECT_TRUE(controller->ScanEngine()->StopAndWait(10s));

}

// The request's own options, if set, take the place of the settings' options, SkipLarge's bit
// included; the extra bits are ORed in either way. So 0x102FF | 0x48000 = 0x582FF in the third
// row, and 0x3 | 0x8000 = 0x8003 in the last although SkipLarge is on.
TEST_F(ScannerControllerTest, TheRequestShapesTheScansOptions) {
  struct Case {
    const char* name;
    bool skip_large;
    std::optional<int32_t> options;
    int32_t extra;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"the settings' options", false, std::nullopt, 0, 0x102FF},
      {"with SkipLarge, the size cap", true, std::nullopt, 0, 0x102FF | 0x100},
      // Options added by the caller (kvscan --all-containers) join the
      // settings' options.
      {"added options join them", false, std::nullopt, 0x48000, 0x102FF | 0x48000},
      {"options of its own replace them", true, 0x3, 0, 0x3},
      {"and take added options too", true, 0x3, 0x8000, 0x8003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.SkipLarge = c.skip_large;
    view.states.clear();
    ScanRequest request{stCustom, {files.string()}};
    request.options = c.options;
    request.extra_options = c.extra;
    // Aborted at once, because the options are all that matters here: the engine has them once
    // Scan returns and still shows them after the abort.
    controller->Scan(request);
    controller->Abort();
    ASSERT_TRUE(view.Ended());
    EXPECT_EQ(controller->ScanEngine()->ScanOptions, c.expected);
    EXPECT_TRUE(controller->ScanEngine()->StopAndWait(10s));
  }
}

TEST_F(ScannerControllerTest, TheCommandLineKindScansTheRequestsPaths) {
  controller->Scan(ScanRequest{stCommandLine, {(files / "sub/eicar.com").string(), (files / "clean.txt").string()}});
  RunUntilEnded();
  ASSERT_TRUE(view.Ended());
  EXPECT_EQ(view.states.front(), std::make_pair(TScannerState::ssStarted, static_cast<uint8_t>(185)));
  EXPECT_EQ(log_controller.GetCurrentLog().ScanType, 185);
  EXPECT_EQ(storage.GetCount(), 1u);
}

TEST_F(ScannerControllerTest, EachKindRunsItsScannersInOrder) {
  settings.AutomaticLog = false;
  struct Case {
    TScanType kind;
    bool skip_hacks;
    std::vector<int> captions;  // hacks 127, processes 122, autoruns 123, LSP 125, BHO 128, ActiveX 124,
                                // services 126, places 127, files 121
  };
  // Caption 127 stands for two scanners, the hacks and the places. That is why the last row loses
  // the leading 127 but keeps the one between 126 and 121.
  const std::vector<Case> cases = {
      {stFlash, false, {127, 122, 123, 125}},
      {stFlash, true, {122, 123, 125}},
      {stQuick, false, {127, 122, 123, 125, 128, 124, 126, 127, 121}},
      {stQuick, true, {122, 123, 125, 128, 124, 126, 127, 121}},
  };
  // An offline installation: the quick scan's folders are the volume's.
  kvtest::TempDir volume;
  kvtest::WriteWindowsVolume(volume.path());
  std::string error;
  const auto offline = platform::OpenOfflineWindows(volume.path(), "", error);
  ASSERT_TRUE(offline) << error;
  // The old controller goes before the new one registers with the same view.
  controller.reset();
  controller = std::make_unique<TScannerController>(&view, loop, *offline);
  controller->SetLogController(&log_controller);
  controller->SetSettingsController(&settings);
  controller->SetThreatStorageController(&storage);
  for (const auto& c : cases) {
    settings.SkipHacks = c.skip_hacks;
    view.captions.clear();
    controller->Scan(c.kind);
    RunUntilEnded();
    EXPECT_EQ(view.states.back().first, TScannerState::ssFinished);
    EXPECT_EQ(view.captions, c.captions) << static_cast<int>(c.kind) << (c.skip_hacks ? " without hacks" : "");
    EXPECT_EQ(log_controller.GetCurrentLog().ScanType, c.kind);
  }
  EXPECT_EQ(log_controller.Count(), 0u);  // AutomaticLog off: no file
  controller.reset();  // before the system it inspects goes
}

TEST_F(ScannerControllerTest, ALogThatCannotBeWrittenIsSaid) {
  std::string said;
  controller->OnLogError = [&](const std::string& e) { said = e; };
  // The folder "absent" does not exist, so the log cannot be written; the fixture's AutomaticLog
  // makes the controller try.
  TLogController nowhere{nullptr, dir / "absent", nullptr};
  controller->SetLogController(&nowhere);
  controller->Scan(std::vector<std::string>{(files / "clean.txt").string()});
  RunUntilEnded();
  // A failed log is reported through OnLogError and does not change how the scan ends.
  EXPECT_EQ(view.states.back().first, TScannerState::ssFinished);
  EXPECT_FALSE(said.empty());
}

// Background loads end before the process does: the engine's state must
// outlive them.
class WaitForBackgroundWork : public ::testing::Environment {
 public:
  void TearDown() override { TThreadPool::WaitAtExit(std::chrono::milliseconds(5000)); }
};
// googletest takes ownership of the environment. The initialiser runs before main, early enough
// for RUN_ALL_TESTS to call its TearDown after the last test.
const auto* const kWaitForBackgroundWork = ::testing::AddGlobalTestEnvironment(new WaitForBackgroundWork);
