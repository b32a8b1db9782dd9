// Cleaning an offline Windows installation built by the test: threats of
// every registry kind and their files are backed up, removed from the hives
// and the volume, and restored so that the registry reads as before and the
// files are byte-identical; the cleaner's primitives and their log.
#include "remedy/cleaner.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/offline/offline_windows.h"
#include "remedy/quarantine.h"
#include "remedy/threat_removal.h"
#include "tests/support/removal_support.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

using namespace kv;
namespace fs = std::filesystem;
namespace pf = kv::platform;
using pf::RegRoot;

namespace {

const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kClsid1 = "CLSID\\{11111111-0000-0000-0000-000000000000}";
const std::string kClsid2 = "CLSID\\{22222222-0000-0000-0000-000000000000}";
const std::string kBho =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\{11111111-0000-0000-0000-000000000000}";

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::WriteWindowsVolume(dir / "volume");
    kvtest::WriteFile(dir / "volume/Users/Ann/run.exe", "MZ run.exe of Ann");
    kvtest::WriteFile(dir / "volume/Windows/a.dll", "MZ a.dll");
    kvtest::WriteFile(dir / "volume/Windows/evil.exe", "MZ evil service");
    Open();
    ASSERT_TRUE(system->registry().SetValue(RegRoot::kLocalMachine, kBho, pf::RegStringValue("", "bho")).ok);
    TCleaner::RegisterLogger(&log);
  }
  void TearDown() override { TCleaner::RegisterLogger(nullptr); }
  void Open() {
    std::string error;
    system = pf::OpenOfflineWindows(dir / "volume", "", error);
    ASSERT_TRUE(system) << error;
  }
  bool Exists(RegRoot root, const std::string& key) { return system->registry().OpenKey(root, key) != nullptr; }

  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
  kvtest::RecordingLogger log;
};

}  // namespace

TEST_F(CleanerTest, AValueAndItsFileAreRemovedAndRestoredAsTheyWere) {
  const auto user_before = kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, "Software");
  ASSERT_EQ(user_before.count(kRun + "!AnnRun"), 1u);
  const std::string file_before = kvtest::ReadFile(dir / "volume/Users/Ann/run.exe");
  {
    TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system);
    TThreatRegNameItem value(0, RegRoot::kCurrentUser, kRun, "AnnRun", "Trojan.Run", 5, &system->registry());
    TThreatFileItem file("C:\\Users\\Ann\\run.exe", "Trojan.Run", 5, &system->files());
    const auto removals = RemoveThreats({&value, &file}, quarantine, cleaner, false);
    for (const auto& r : removals) EXPECT_TRUE(r.removed) << r.why;
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin HKEY_CURRENT_USER\\" + kRun + ":AnnRun", "end ok",
                                                   "begin C:\\Users\\Ann\\run.exe", "end ok"}));
  }
  // Gone from the hive on disk and from the volume.
  Open();
  auto run = system->registry().OpenKey(RegRoot::kCurrentUser, kRun);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Value("AnnRun"));
  EXPECT_FALSE(fs::exists(dir / "volume/Users/Ann/run.exe"));

  // A later run restores both from the folder.
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  ASSERT_EQ(model.Count(), 2u);
  EXPECT_TRUE(model.RestoreAll().empty());
  Open();
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, "Software"), user_before);
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Users/Ann/run.exe"), file_before);
}

TEST_F(CleanerTest, KeysOfBothClassesRootsAndAServiceAreRemovedAndRestored) {
  const auto machine_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes");
  const auto services_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system);
  // {1111...} is the machine's class, {2222...} Ann's own.
  TThreatRegKeyItem machine(0, RegRoot::kClassesRoot, kClsid1, "Adware.Key", 5, &system->registry());
  TThreatRegKeyItem user(0, RegRoot::kClassesRoot, kClsid2, "Adware.Key", 5, &system->registry());
  TThreatServiceItem service(0, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc",
                             "C:\\Windows\\evil.exe", "EvilSvc", "Trojan.Svc", 5, &system->registry());
  const auto removals = RemoveThreats({&machine, &user, &service}, quarantine, cleaner, false);
  for (const auto& r : removals) EXPECT_TRUE(r.removed) << r.why;
  Open();
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, "SOFTWARE\\Classes\\" + kClsid1));
  EXPECT_FALSE(Exists(RegRoot::kCurrentUser, "Software\\Classes\\" + kClsid2));
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc"));
  EXPECT_FALSE(fs::exists(dir / "volume/Windows/evil.exe"));

  TQuarantineModel again(nullptr, dir / "Quarantine", *system);
  ASSERT_EQ(again.Count(), 4u);  // two class keys, the service's key and its file
  again.RestoreAll();
  Open();
  // Classes come back below the machine's classes; the service as it was
  // before its removal disabled it.
  auto machine_after = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes");
  for (const auto& [k, v] : kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes\\" + kClsid2)) machine_after.erase(k);
  EXPECT_EQ(machine_after, machine_before);
  EXPECT_TRUE(Exists(RegRoot::kLocalMachine, "SOFTWARE\\Classes\\" + kClsid2 + "\\InprocServer32"));
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services"), services_before);
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Windows/evil.exe"), "MZ evil service");
}

TEST_F(CleanerTest, ABrowserHelperIsBackedUpAsThreeRecordsOfItsKind) {
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  const TGUID guid = *TGUID::FromString("{11111111-0000-0000-0000-000000000000}");
  TThreatBHOItem bho(0, RegRoot::kClassesRoot, kClsid1, "C:\\Windows\\a.dll", RegRoot::kLocalMachine, kBho, guid,
                     "Adware.Bho", 5, &system->registry());
  const auto records = model.Add(bho);
  ASSERT_EQ(records.size(), 3u);
  for (const auto* r : records) EXPECT_EQ(r->ThreatCategory, TThreatCategory::tcBHO);
  EXPECT_EQ(records[0]->Category, TThreatCategory::tcFile);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Quarantine"), fs::directory_iterator()), 6 + 1);  // and the lock
  TCleaner cleaner(*system);
  EXPECT_TRUE(bho.Remove(cleaner));
  Open();
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, kBho));
  EXPECT_FALSE(Exists(RegRoot::kClassesRoot, kClsid1));
  EXPECT_FALSE(fs::exists(dir / "volume/Windows/a.dll"));
}

TEST_F(CleanerTest, PrimitivesAnswerAsTheirRulesSay) {
  TCleaner cleaner(*system);
  struct Case {
    const char* what;
    std::function<bool()> run;
    bool expected;
    std::string first_log;
  };
  const std::vector<Case> cases = {
      {"a value of a key that does not exist",
       [&] { return cleaner.DeleteRegValue(0, RegRoot::kLocalMachine, "SOFTWARE\\Absent", "x"); }, true,
       "begin HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent:x"},
      {"a value that does not exist", [&] { return cleaner.DeleteRegValue(0, RegRoot::kCurrentUser, kRun, "Nope"); },
       false, "begin HKEY_CURRENT_USER\\" + kRun + ":Nope"},
      {"a key directly below its root", [&] { return cleaner.DeleteRegKey(0, RegRoot::kLocalMachine, "SOFTWARE"); },
       false, "begin HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {"a key that does not exist",
       [&] { return cleaner.DeleteRegKey(0, RegRoot::kLocalMachine, "SOFTWARE\\Absent", std::string("shown")); },
       false, "begin shown"},
      {"a file that is not there", [&] { return cleaner.DeleteFile("C:\\nothing.exe"); }, false,
       "begin C:\\nothing.exe"},
      {"a repair written back",
       [&] { return cleaner.WriteRegValue(RegRoot::kLocalMachine, "SOFTWARE\\Policies\\Fix", "DisableSR", 0, 0); },
       true, ""},
      {"a service that is not there counts as stopped", [&] { return cleaner.StopService("NoSuchSvc"); }, true, ""},
      {"an offline service is not stopped", [&] { return cleaner.StopService("EvilSvc"); }, false, ""},
      {"but disabled", [&] { return cleaner.DisableService("EvilSvc"); }, true, ""},
  };
  for (const auto& c : cases) {
    log.lines.clear();
    EXPECT_EQ(c.run(), c.expected) << c.what;
    if (!c.first_log.empty()) {
      ASSERT_FALSE(log.lines.empty()) << c.what;
      EXPECT_EQ(log.lines.front(), c.first_log) << c.what;
      EXPECT_EQ(log.lines[1], c.expected ? "end ok" : "end failed") << c.what;
    }
  }
  // The file's deletion was asked for at the next start.
  auto session = system->registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Value("PendingFileRenameOperations"));
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NoSuchSvc"));
}

TEST_F(CleanerTest, AFolderGoesDeepestFirst) {
  fs::create_directories(dir / "volume/Evil/a/b");
  kvtest::WriteFile(dir / "volume/Evil/a/b/x.exe", "x");
  kvtest::WriteFile(dir / "volume/Evil/y.exe", "y");
  TCleaner cleaner(*system);
  EXPECT_TRUE(TThreatFolderItem("C:\\Evil", "Trojan.Dir", 5).Remove(cleaner));
  EXPECT_FALSE(fs::exists(dir / "volume/Evil"));
  // Each entry logs itself inside the folder's own item.
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.lines.front(), "begin C:\\Evil");
  EXPECT_EQ(log.lines.back(), "end ok");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "begin C:\\Evil\\a\\b\\x.exe"), log.lines.end());
}
