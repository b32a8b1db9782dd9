// The controllers both front ends share, as ProgramServices makes them: a
// scan through its scanner reaches its ignore list, threat storage and scan
// log; the quarantine is made at the start or at its first use; the counts,
// update paths and options and log facts come from its own controllers,
// folders and settings.
#include "app/services/program_services.h"

#include <gtest/gtest.h>

#include "app/core/program_info.h"
#include "lib/thread_factory.h"
#include "scan/virus_checker.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;
using namespace std::chrono_literals;

namespace {

// Keeps what the tests read: whether the scan has ended, how many results it delivered and which
// controller registered itself. All other notifications are dropped.
struct View : IScannerView {
  void ScannerUpdateProgress(const std::string&, int) override {}
  void ScannerUpdateThreatCount(int) override {}
  void ScannerUpdateTimeElapsed(int64_t) override {}
  // An aborted scan counts as ended too, so a wait on this flag stops at once instead of running
  // into its timeout. The flag is computed afresh for each state, so a later running state clears
  // it again.
  void ScannerUpdateState(TScannerState s, uint8_t) override {
    ended = s == TScannerState::ssFinished || s == TScannerState::ssAborted;
  }
  void ScannerUpdateStateCaption(int) override {}
  void ScannerSetProgressMax(int) override {}
  // Only the size is kept, so nothing here refers to the list once the call has returned.
  void ScannerFillResults(const TThreatStorageController::List& list) override { results = list.size(); }
  void ScannerRegisterController(TScannerController* c) override { controller = c; }
  bool ended = false;
  size_t results = 0;
  TScannerController* controller = nullptr;
};

// The setup points at members of this fixture. A ProgramServices made inside a test body is
// destroyed before them, so those pointers hold for its whole life.
class ProgramServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LC_ALL", "C", 1);
    // Runs for each test because the event loop belongs to the fixture and the previous test's
    // loop is gone. The database itself is loaded by the first test alone.
    TVirusChecker::Configure(KV_BUNDLED_DB, &loop);
    if (!TVirusChecker::FirstLoadDone()) TVirusChecker::Load();  // one load for the suite
    paths.UserDataDir = dir / "User";
    paths.LogDir = dir / "User/Logs";
    paths.QuarantineDir = dir / "User/Quarantine";
    paths.ExclusionsFile = dir / "User/exclusions.dat";
    // This also makes the User folder above it. The quarantine folder is left out on purpose: a
    // test checks when the services make it.
    fs::create_directories(paths.LogDir);
    setup.paths = paths;
    setup.settings = &settings;
    setup.main = &loop;
    setup.system = system.get();
    setup.views.scanner = &view;
  }

  EventLoop loop;
  kvtest::TempDir dir;
  ProgramPaths paths;
  std::unique_ptr<platform::InspectedSystem> system = platform::OpenLocalSystem();
  TSettingsModel settings;
  View view;
  ProgramServicesSetup setup;
};

}  // namespace

// The same test virus lies in a scanned folder and in an ignored one below it, so a count of 1
// shows both that detection works and that the ignore list is asked.
TEST_F(ProgramServicesTest, AScanReachesTheIgnoreListStorageAndLog) {
  const fs::path files = dir / "files";
  fs::create_directories(files / "ignored");
  kvtest::WriteFile(files / "found.com", kvtest::Eicar());
  kvtest::WriteFile(files / "ignored/found.com", kvtest::Eicar());
  // Set before the scan starts, so the log expected below doesn't depend on the default.
  settings.AutomaticLog = true;
  ProgramServices services(setup);
  EXPECT_EQ(view.controller, &services.Scanner());
  services.IgnoreList().AddEntry(TThreatCategory::tcFolder, (files / "ignored").string(), "");

  services.Scanner().Scan(ScanRequest{stCustom, {files.string()}});
  // The scan reports through this loop, so it has to be run here until the view sees a final state
  // or 30 seconds pass.
  loop.RunFor(30s, [&] { return view.ended; });
  ASSERT_TRUE(view.ended);
  // The final state can reach the view before the engine has wound down. Waiting for it keeps the
  // checks, and the end of the services, from overlapping with its work.
  if (services.Scanner().ScanEngine()) services.Scanner().ScanEngine()->StopAndWait(10s);

  EXPECT_EQ(services.ThreatStorage().GetCount(), 1u);  // the ignored folder's file is not
  EXPECT_EQ(view.results, 1u);
  ASSERT_EQ(services.Logs().Count(), 1u);
  const std::string log = kvtest::ReadFile(services.Logs().List()[0]);
  EXPECT_NE(log.find("Kelvo Sweeper " + GetVersionText() + " BETA\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Scan type: Custom\r\n"), std::string::npos) << log;

  // The argument comes back as autorun, while the other numbers are taken from the controllers the
  // scan has just filled.
  const StatisticsCounts counts = services.Counts(true);
  EXPECT_EQ(counts.ignore_list, 1u);
  EXPECT_EQ(counts.quarantine, 0u);
  EXPECT_EQ(counts.logs, 1u);
  EXPECT_TRUE(counts.autorun);
  EXPECT_FALSE(services.Counts(false).autorun);
}

TEST_F(ProgramServicesTest, TheQuarantineIsMadeAtTheStartOrAtItsFirstUse) {
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at the start" : "at the first use");
    std::error_code ec;
    // The first pass leaves the folder behind, and the second must start without it. With the
    // error code, a folder that isn't there doesn't throw.
    fs::remove_all(paths.QuarantineDir, ec);
    setup.quarantine_at_start = at_start;
    ProgramServices services(setup);
    EXPECT_EQ(fs::is_directory(paths.QuarantineDir), at_start);  // the model makes its folder
    TQuarantineController& quarantine = services.Quarantine();
    EXPECT_TRUE(fs::is_directory(paths.QuarantineDir));
    EXPECT_EQ(&services.Quarantine(), &quarantine);  // one quarantine, whenever made
  }
}

// Each folder has a different value, so two fields mixed up in the mapping would show.
TEST(ProgramServicesFacts, UpdatePathsFollowTheProgramsFolders) {
  ProgramPaths p;
  p.DatabaseDir = "/d/db";
  p.UpdatedLanguagesDir = "/d/common/Languages";
  p.LanguagesDir = "/app/Languages";
  p.CommonDataDir = "/d/common";
  p.AppDir = "/app";
  p.TempDir = "/tmp/kelvo-sweeper-x";
  const UpdatePaths u = ProgramServices::UpdatePathsFor(p);
  EXPECT_EQ(u.DatabaseDir, p.DatabaseDir);
  EXPECT_EQ(u.LanguagesDir, p.UpdatedLanguagesDir);  // updates go beside, not over, the installed languages
  EXPECT_EQ(u.BundledLanguagesDir, p.LanguagesDir);
  EXPECT_EQ(u.CommonDataDir, p.CommonDataDir);
  EXPECT_EQ(u.AppDir, p.AppDir);
  EXPECT_EQ(u.TempDir, p.TempDir);
}

TEST(ProgramServicesFacts, UpdateOptionsFollowTheSettings) {
  TSettingsModel s;
  s.UpdateUrl = "http://mirror.example/kv/";
  s.UseProxyServer = true;
  s.ProxyServer = "proxy.example";
  s.ProxyPort = "3128";
  const UpdateOptions o = ProgramServices::UpdateOptionsFor(s);
  EXPECT_EQ(o.update_url, "http://mirror.example/kv/");
  EXPECT_EQ(o.built_in_url, KV_DEFAULT_UPDATE_URL);
  // Host and port are separate settings and are joined with a colon for the HTTP options.
  EXPECT_EQ(o.http.proxy, "proxy.example:3128");
  EXPECT_FALSE(o.running_version.empty());
  EXPECT_FALSE(o.allow_downgrade);
  // How the database is reloaded and inspected is the front end's.
  EXPECT_FALSE(o.reload_database);
  EXPECT_FALSE(o.inspect_database);
}

TEST(ProgramServicesFacts, LogFactsAreTheProgramsAndTheMachines) {
  const ScanLogFacts f = ProgramServices::LogFacts();
  EXPECT_EQ(f.version_text, GetVersionText());
  EXPECT_EQ(f.operating_system, OperatingSystemDescription());
  EXPECT_EQ(f.user_name, GetUserNameText());
  EXPECT_EQ(f.computer_name, GetComputerNameText());
}

// Background loads end before the process does: the engine's state must
// outlive them.
class WaitForBackgroundWork : public ::testing::Environment {
 public:
  // Runs once after the last test and waits at most five seconds for the pool's threads.
  void TearDown() override { TThreadPool::WaitAtExit(std::chrono::milliseconds(5000)); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest owns the object and deletes it.
const auto* const kWaitForBackgroundWork = ::testing::AddGlobalTestEnvironment(new WaitForBackgroundWork);
