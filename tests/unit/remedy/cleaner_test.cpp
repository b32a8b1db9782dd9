// Cleaning an offline Windows installation built by the test: threats of
// every registry kind and their files are backed up, removed from the hives
// and the volume, and restored so that the registry reads as before and the
// files are byte-identical; the cleaner's primitives and their log.
#include "remedy/cleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/offline/offline_windows.h"
#include "platform/offline/registry_file.h"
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

// Written relative to the user's root. DumpRegistry names an entry by its path, "!" and the
// value's name, so a lookup must spell the path as the dump does: kRun + "!AnnRun" is found in a
// dump that starts at "Software".
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Both class paths are relative to the classes root, which shows machine and user classes
// together. The tests also look for them below SOFTWARE\Classes of the machine or Software\Classes
// of the user to see which side was really changed.
const std::string kClsid1 = "CLSID\\{11111111-0000-0000-0000-000000000000}";
const std::string kClsid2 = "CLSID\\{22222222-0000-0000-0000-000000000000}";
const std::string kBho =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\{11111111-0000-0000-0000-000000000000}";

// Each test gets its own volume in a temporary folder. The folder is declared before the system,
// so it is destroyed after it: the installation is closed before its files disappear.
class CleanerTest : public ::testing::Test {
 protected:
  // The files come first and the registry value last, because the value is written through the
  // opened system. The three files are the ones that the threats in the tests name as their
  // targets.
  void SetUp() override {
    kvtest::WriteWindowsVolume(dir / "volume");
    kvtest::WriteFile(dir / "volume/Users/Ann/run.exe", "MZ run.exe of Ann");
    kvtest::WriteFile(dir / "volume/Windows/a.dll", "MZ a.dll");
    kvtest::WriteFile(dir / "volume/Windows/evil.exe", "MZ evil service");
    Open();
    ASSERT_TRUE(system->registry().SetValue(RegRoot::kLocalMachine, kBho, pf::RegStringValue("", "bho")).ok);
  }
  // Reading through a newly opened system shows what reached the disk, not what the former one
  // held in memory. The assignment destroys the former system, so threats, models, cleaners and
  // keys made from it must not be used after this call.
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
  // Taken before anything is touched, so that the restored registry can be compared as a whole,
  // including values the removal had no business with.
  const auto user_before = kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, "Software");
  // Makes sure the value is there to begin with. Without it, the later checks that it is gone and
  // that the dumps agree would pass with nothing removed.
  ASSERT_EQ(user_before.count(kRun + "!AnnRun"), 1u);
  const std::string file_before = kvtest::ReadFile(dir / "volume/Users/Ann/run.exe");
  {
    // The model, the cleaner and both threats refer to the current system, so they live in a block
    // that ends before Open replaces it.
    TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system, &log);
    TThreatRegNameItem value(0, RegRoot::kCurrentUser, kRun, "AnnRun", "Trojan.Run", 5, &system->registry());
    TThreatFileItem file("C:\\Users\\Ann\\run.exe", "Trojan.Run", 5, &system->files());
    const auto removals = RemoveThreats({&value, &file}, quarantine, cleaner, false);
    for (const auto& r : removals) EXPECT_TRUE(r.removed) << r.why;
    // The whole log is compared: one begin and end pair for each threat, in the order given. A
    // value is shown as its key with the root's full name, a colon and the value's name.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin HKEY_CURRENT_USER\\" + kRun + ":AnnRun", "end ok",
                                                   "begin C:\\Users\\Ann\\run.exe", "end ok"}));
  }
  // Gone from the hive on disk and from the volume.
  Open();
  // The key itself must survive: removing a value takes the value out and leaves the key that
  // other programs use.
  auto run = system->registry().OpenKey(RegRoot::kCurrentUser, kRun);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Value("AnnRun"));
  EXPECT_FALSE(fs::exists(dir / "volume/Users/Ann/run.exe"));

  // A later run restores both from the folder.
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  // This model was given no threats. Its two records, one for the value and one for the file, come
  // from what the first model left in the folder.
  ASSERT_EQ(model.Count(), 2u);
  EXPECT_TRUE(model.RestoreAll().empty());
  Open();
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, "Software"), user_before);
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Users/Ann/run.exe"), file_before);
}

TEST_F(CleanerTest, KeysOfBothClassesRootsAndAServiceAreRemovedAndRestored) {
  // These dumps cover the machine's side alone. The class that belongs to Ann is not in them,
  // which matters when they are compared after the restore.
  const auto machine_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes");
  const auto services_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  // {1111...} is the machine's class, {2222...} Ann's own.
  TThreatRegKeyItem machine(0, RegRoot::kClassesRoot, kClsid1, "Adware.Key", 5, &system->registry());
  TThreatRegKeyItem user(0, RegRoot::kClassesRoot, kClsid2, "Adware.Key", 5, &system->registry());
  // One service threat stands for both its key and its program: no separate file threat is passed,
  // yet evil.exe has to be gone afterwards.
  TThreatServiceItem service(0, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc",
                             "C:\\Windows\\evil.exe", "EvilSvc", "Trojan.Svc", 5, &system->registry());
  const auto removals = RemoveThreats({&machine, &user, &service}, quarantine, cleaner, false);
  for (const auto& r : removals) EXPECT_TRUE(r.removed) << r.why;
  Open();
  // Looking below the machine and the user separately, not through the joined classes root, proves
  // that each class was deleted from the side that held it.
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
  // Ann's class was not below the machine before, but is restored there. Its entries are taken out
  // of the new dump first, or the comparison with the old one would fail on them.
  for (const auto& [k, v] : kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes\\" + kClsid2)) machine_after.erase(k);
  EXPECT_EQ(machine_after, machine_before);
  EXPECT_TRUE(Exists(RegRoot::kLocalMachine, "SOFTWARE\\Classes\\" + kClsid2 + "\\InprocServer32"));
  // Holds because the backup keeps the service's values from before it was disabled. A backup made
  // after that step would bring back a changed service and differ here.
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services"), services_before);
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Windows/evil.exe"), "MZ evil service");
}

TEST_F(CleanerTest, ABrowserHelperIsBackedUpAsThreeRecordsOfItsKind) {
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  const TGUID guid = *TGUID::FromString("{11111111-0000-0000-0000-000000000000}");
  // One browser helper joins three things: the class key, the DLL it loads and the key that
  // registers it with Explorer. That is why one threat yields three records below.
  TThreatBHOItem bho(0, RegRoot::kClassesRoot, kClsid1, "C:\\Windows\\a.dll", RegRoot::kLocalMachine, kBho, guid,
                     "Adware.Bho", 5, &system->registry());
  // Backup and removal are called one by one here, without RemoveThreats. The backup has to come
  // first, since the removal deletes the file and the keys it reads.
  const auto records = model.Add(bho);
  ASSERT_EQ(records.size(), 3u);
  for (const auto* r : records) EXPECT_EQ(r->ThreatCategory, TThreatCategory::tcBHO);
  EXPECT_EQ(records[0]->Category, TThreatCategory::tcFile);
  // Three records make six entries in the folder, and the lock makes seven. A changed number of
  // files for a record shows up here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Quarantine"), fs::directory_iterator()), 6 + 1);  // and the lock
  TCleaner cleaner(*system, &log);
  EXPECT_TRUE(bho.Remove(cleaner));
  Open();
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, kBho));
  EXPECT_FALSE(Exists(RegRoot::kClassesRoot, kClsid1));
  EXPECT_FALSE(fs::exists(dir / "volume/Windows/a.dll"));
}

TEST_F(CleanerTest, PrimitivesAnswerAsTheirRulesSay) {
  // All cases share this cleaner and one registry, and run in table order. What one case leaves
  // behind, such as a disabled service, is there for the next and for the checks after the loop.
  TCleaner cleaner(*system, &log);
  // An empty first_log means that the log is not checked for that case, not that it has to be
  // empty.
  struct Case {
    const char* what;
    std::function<bool()> run;
    bool expected;
    std::string first_log;
  };
  // The answers differ for things that are missing: a value whose key is absent counts as deleted,
  // while a missing value in an existing key, a missing key and a missing file are failures.
  // "SOFTWARE" exists but is refused for being directly below its root. The optional text replaces
  // the key's path in the log, hence "begin shown".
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
    // Cleared for each case, so that the first line belongs to this case and not to an earlier
    // one.
    log.lines.clear();
    EXPECT_EQ(c.run(), c.expected) << c.what;
    if (!c.first_log.empty()) {
      // Ends the test before front() is called on an empty list, which would be undefined.
      ASSERT_FALSE(log.lines.empty()) << c.what;
      EXPECT_EQ(log.lines.front(), c.first_log) << c.what;
      // None of the logged cases has nested items, so the end line directly follows the begin
      // line.
      EXPECT_EQ(log.lines[1], c.expected ? "end ok" : "end failed") << c.what;
    }
  }
  // The file's deletion was asked for at the next start.
  auto session = system->registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Value("PendingFileRenameOperations"));
  // Asking for a service that is absent answers true, but must not create its key along the way.
  EXPECT_FALSE(Exists(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NoSuchSvc"));
}

TEST_F(CleanerTest, AFolderGoesDeepestFirst) {
  // Two nested folders with a file at the bottom and another at the top. A folder can be removed
  // this way only once it is empty, so x.exe has to go before b, b before a, and everything before
  // Evil.
  fs::create_directories(dir / "volume/Evil/a/b");
  kvtest::WriteFile(dir / "volume/Evil/a/b/x.exe", "x");
  kvtest::WriteFile(dir / "volume/Evil/y.exe", "y");
  TCleaner cleaner(*system, &log);
  EXPECT_TRUE(TThreatFolderItem("C:\\Evil", "Trojan.Dir", 5).Remove(cleaner));
  EXPECT_FALSE(fs::exists(dir / "volume/Evil"));
  // Each entry logs itself inside the folder's own item.
  ASSERT_GE(log.lines.size(), 2u);
  // The folder's own pair encloses the log: its begin comes before those of its entries and its
  // end after all of theirs.
  EXPECT_EQ(log.lines.front(), "begin C:\\Evil");
  EXPECT_EQ(log.lines.back(), "end ok");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "begin C:\\Evil\\a\\b\\x.exe"), log.lines.end());
}

// ---- one write of each registry file per clean ----

namespace {

// The same path as kRun but with the machine's spelling of the first part. Entries are erased from
// a dump by exact name, so the spelling has to match the one passed to DumpRegistry.
const std::string kMachineRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// A registry-value threat that asks the clean to stop while it is being
// removed (as Ctrl-C would arrive then).
class StopsTheClean final : public TThreatRegNameItem {
 public:
  // Keeps a reference to the caller's flag, so the flag must outlive the threat.
  StopsTheClean(bool& stop, const pf::Registry& registry)
      : TThreatRegNameItem(0, RegRoot::kLocalMachine, kMachineRun, "Updater", "Trojan.Run", 5, &registry), stop_(stop) {}
  // The flag is raised before the value is removed, and the removal still runs to its end. The
  // test can thus tell whether a stop cuts a threat short or takes effect between two threats.
  bool DoRemove(TCleaner& cleaner) const override {
    stop_ = true;
    return TThreatRegNameItem::DoRemove(cleaner);
  }

 private:
  bool& stop_;
};

// Counts whole lines that are equal, so a longer line that merely contains the text is not
// counted.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(CleanInOneBatch, ManyValuesCostOneWriteOfEachRegistryFileAndGrowItByWhatItHoldsOnce) {
  // 100 Run values naming a detected file beside a 64 KiB value: each
  // removal once rewrote the whole hive, and each made hivex copy every
  // value of the key again.
  constexpr int kValues = 100;
  const std::vector<uint8_t> blob(64 * 1024, 0xB5);
  // Both kinds of installation go through the same steps: the prefix keeps its registry as text
  // and the volume as binary hives, so their files grow and shrink differently.
  for (const bool wine : {false, true}) {
    SCOPED_TRACE(wine ? "Wine prefix" : "mounted volume");
    kvtest::TempDir dir;
    // The installation gets its own subfolder, so the quarantine folder lies beside it and not
    // inside it.
    const fs::path root = dir / "system";
    fs::path machine_file;
    // The same key has a different path inside each file: system.reg holds the whole machine root
    // and starts at Software, while the SOFTWARE hive is itself that key and starts at Microsoft.
    std::string run_in_file;
    if (wine) {
      kvtest::WriteWinePrefix(root);
      machine_file = root / "system.reg";
      run_in_file = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
      kvtest::WriteFile(root / "drive_c/evil.exe", "MZ evil");
      kvtest::WriteFile(root / "drive_c/users/ann/run.exe", "MZ run.exe of ann");
    } else {
      kvtest::WriteWindowsVolume(root);
      machine_file = root / "Windows/System32/config/SOFTWARE";
      run_in_file = "Microsoft\\Windows\\CurrentVersion\\Run";
      kvtest::WriteFile(root / "evil.exe", "MZ evil");
      kvtest::WriteFile(root / "Users/Ann/run.exe", "MZ run.exe of Ann");
    }
    {
      // The block closes the registry file before its size is measured and before the installation
      // is opened on top of it.
      std::vector<kvtest::HiveValue> values = {{run_in_file, {"Blob", pf::RegType::kBinary, blob}}};
      for (int i = 0; i < kValues; ++i) values.push_back(kvtest::Str(run_in_file, "Evil" + std::to_string(i), "C:\\evil.exe"));
      std::string error;
      auto file = pf::OpenRegistryFile(machine_file, true, error);
      ASSERT_TRUE(file) << error;
      kvtest::Fill(*file, values);
    }
    const auto size_before = fs::file_size(machine_file);
    std::string error;
    auto system = pf::OpenOfflineWindows(root, "", error);
    ASSERT_TRUE(system) << error;
    // Taken after the filling, so it holds the large value and all hundred Evil values beside
    // whatever the key had before.
    const auto run_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, kMachineRun);

    kvtest::RecordingLogger log;
    std::vector<std::unique_ptr<TThreatBaseItem>> found;
    for (int i = 0; i < kValues; ++i)
      found.push_back(std::make_unique<TThreatRegNameItem>(0, RegRoot::kLocalMachine, kMachineRun, "Evil" + std::to_string(i),
                                                           "Trojan.Run", 5, &system->registry()));
    found.push_back(std::make_unique<TThreatFileItem>("C:\\evil.exe", "Trojan.Run", 5, &system->files()));
    // A value in the user's hive brings in a second registry file, so the count of writes covers
    // more than one.
    found.push_back(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, kRun, "AnnRun", "Trojan.Run", 5,
                                                         &system->registry()));
    // RemoveThreats takes plain pointers. The items stay owned by the list above, which must be
    // kept until the results have been read, since each result points to its threat.
    std::vector<const TThreatBaseItem*> threats;
    for (const auto& t : found) threats.push_back(t.get());
    TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system, &log);
    // The counter is not reset and has already counted earlier work, so only the difference across
    // the clean is used.
    const auto writes_before = pf::ReplacedFileCount();
    const auto removals = RemoveThreats(threats, quarantine, cleaner, false);
    const auto writes = pf::ReplacedFileCount() - writes_before;

    // 100 machine values, one file and one user value make 102 threats, and each gets a result.
    // The counts of "end ok" lines and of records below must come to the same number.
    ASSERT_EQ(removals.size(), threats.size());
    for (const auto& r : removals) EXPECT_TRUE(r.removed) << r.threat->DisplayValue() << ": " << r.why;
    // A hundred removals in one file still cost a single write, because the changes are gathered
    // and written at the end of the clean. The 102 backups do not add to this count.
    EXPECT_EQ(writes, 2u);  // the machine's registry file and the user's, once each
    // The text file must shrink, as its lines are gone. The hive may keep freed space, so it is
    // allowed one copy of the large value and 16 KiB: 65,536 + 16,384 = 81,920 bytes. Copying the
    // value at each of 100 removals would add about 6.25 MiB.
    if (wine) EXPECT_LT(fs::file_size(machine_file), size_before);
    else EXPECT_LE(fs::file_size(machine_file), size_before + blob.size() + 16 * 1024);
    EXPECT_EQ(Count(log.lines, "end ok"), threats.size());
    EXPECT_EQ(Count(log.lines, "end failed"), 0u);
    EXPECT_EQ(model.Count(), threats.size());

    // What is on disk now: the values gone, the rest as it was.
    system = pf::OpenOfflineWindows(root, "", error);
    ASSERT_TRUE(system) << error;
    // The expected state is the old dump without the hundred names, so the test also fails if the
    // large value or a neighbour is lost.
    auto expected = run_before;
    for (int i = 0; i < kValues; ++i) expected.erase(kMachineRun + "!Evil" + std::to_string(i));
    EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, kMachineRun), expected);
    EXPECT_FALSE(system->registry().OpenKey(RegRoot::kCurrentUser, kRun)->Value("AnnRun"));
  }
}

TEST_F(CleanerTest, ThreatsWhoseHiveCannotBeWrittenAreNotRemovedAndKeepTheirBackups) {
  // The hive's backup name is taken by a folder that is not empty, so its
  // write at the end of the clean fails (whoever runs the test).
  const fs::path software = dir / "volume/Windows/System32/config/SOFTWARE";
  // Makes the .bak folder and one inside it. A folder with something in it cannot be replaced by a
  // file of that name, and this holds even for an administrator, whom file permissions would not
  // stop.
  fs::create_directories(software.string() + ".bak/held");
  const std::string software_before = kvtest::ReadFile(software);
  TThreatRegNameItem machine(0, RegRoot::kLocalMachine, kMachineRun, "Updater", "Trojan.Run", 5, &system->registry());
  // The same value twice: the second threat finds it already gone from the opened registry, though
  // that change never reaches the disk. Its result has to follow the failed write too.
  TThreatRegNameItem again(0, RegRoot::kLocalMachine, kMachineRun, "Updater", "Trojan.Run", 5, &system->registry());
  TThreatRegNameItem user(0, RegRoot::kCurrentUser, kRun, "AnnRun", "Trojan.Run", 5, &system->registry());
  TThreatFileItem file("C:\\Users\\Ann\\run.exe", "Trojan.Run", 5, &system->files());
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  const auto removals = RemoveThreats({&machine, &again, &user, &file}, quarantine, cleaner, false);
  ASSERT_EQ(removals.size(), 4u);
  // Whether a value counts as removed is settled by the write at the end, not by the deletion in
  // the opened registry, which succeeded here.
  EXPECT_FALSE(removals[0].removed);
  EXPECT_NE(removals[0].why.find("not written"), std::string::npos) << removals[0].why;
  EXPECT_EQ(removals[0].records.size(), 1u);
  EXPECT_FALSE(removals[1].removed);  // "removed already" by the first, which was not written
  // A failed write affects the threats of its own hive and no others: the user's value and the
  // file still count as removed.
  EXPECT_TRUE(removals[2].removed) << removals[2].why;
  EXPECT_TRUE(removals[3].removed) << removals[3].why;
  // The hive is as it was; the other hive and the file changed.
  EXPECT_EQ(kvtest::ReadFile(software), software_before);
  Open();
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kLocalMachine, kMachineRun)->Value("Updater"));
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kCurrentUser, kRun)->Value("AnnRun"));
  EXPECT_FALSE(fs::exists(dir / "volume/Users/Ann/run.exe"));
  // Every backup stays: the value's too, though it is still in place.
  EXPECT_EQ(TQuarantineModel(nullptr, dir / "Quarantine", *system).Count(), 3u);
  // The log says so where it would have said removed.
  const std::string item = "HKEY_LOCAL_MACHINE\\" + kMachineRun + ":Updater";
  ASSERT_GE(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "begin " + item);
  EXPECT_EQ(log.lines[1], "end failed");
  // rfind with position 0 asks whether the line starts with this text; what follows it is the
  // reason, which is left open.
  EXPECT_EQ(log.lines[2].rfind("message not written: ", 0), 0u) << log.lines[2];
  // Two successes and two failures account for all four threats, the duplicate included.
  EXPECT_EQ(Count(log.lines, "end ok"), 2u);  // the user's value and the file
  EXPECT_EQ(Count(log.lines, "end failed"), 2u);
}

TEST_F(CleanerTest, AStopAskedDuringAThreatEndsTheCleanAfterIt) {
  bool stop = false;
  int asked = 0;
  StopsTheClean first(stop, system->registry());
  TThreatRegNameItem user(0, RegRoot::kCurrentUser, kRun, "AnnRun", "Trojan.Run", 5, &system->registry());
  TThreatFileItem file("C:\\Users\\Ann\\run.exe", "Trojan.Run", 5, &system->files());
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  // The question is asked before a threat, not during one. The first call returns false and the
  // first threat raises the flag; the second returns true and ends the clean, so the third threat
  // is never asked about.
  const auto removals = RemoveThreats({&first, &user, &file}, quarantine, cleaner, false, [&] {
    ++asked;
    return stop;
  });
  EXPECT_EQ(asked, 2);  // before the first threat and before the second
  // Threats that were not reached still get a result, so results can be matched to threats by
  // position.
  ASSERT_EQ(removals.size(), 3u);
  EXPECT_TRUE(removals[0].removed) << removals[0].why;
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(removals[i].removed);
    EXPECT_EQ(removals[i].why, kNotReachedReason);
    // No backup is made ahead of time: a threat that was not reached has no record, and the folder
    // holds a single one at the end.
    EXPECT_TRUE(removals[i].records.empty());
  }
  // Unreached threats leave no trace in the log, not even a begin line.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"begin HKEY_LOCAL_MACHINE\\" + kMachineRun + ":Updater", "end ok"}));
  // The first removal is on disk; the others are untouched and unsaved.
  Open();
  // A stop does not drop the gathered changes: the removal done before it is still written to the
  // hive.
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, kMachineRun)->Value("Updater"));
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kCurrentUser, kRun)->Value("AnnRun"));
  EXPECT_TRUE(fs::exists(dir / "volume/Users/Ann/run.exe"));
  EXPECT_EQ(TQuarantineModel(nullptr, dir / "Quarantine", *system).Count(), 1u);
}
