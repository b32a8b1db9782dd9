// An offline Windows installation and a Wine prefix, built by the test, as
// inspected systems: their registry roots and views, profiles, folders and
// environment, path mapping, services, writes through checked commits,
// key-tree saves, and what a damaged or foreign folder gets.
#include "platform/offline/offline_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "scan/place_folders.h"
#include "platform/offline/hive.h"
#include "platform/offline/wine_registry.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;
namespace fs = std::filesystem;

namespace {

// Each test gets a freshly written volume in a folder of its own, so it may change or damage the
// hives. A test that wants to know what reached the disk opens the volume a second time; system
// itself might answer from what it already holds. dir is declared first, so the folder outlives
// the system opened on it.
class OfflineWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::WriteWindowsVolume(dir.path());
    system = Open("");
    ASSERT_TRUE(system);
  }
  // Uses EXPECT because the ASSERT macros work only in functions returning void. On failure it
  // returns null, which SetUp turns into a fatal failure.
  std::unique_ptr<pf::InspectedSystem> Open(const std::string& user) {
    std::string error;
    auto s = pf::OpenOfflineWindows(dir.path(), user, error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  // Puts a lookup into one string, so that a single comparison tells a missing key, a missing
  // value and a value's text apart. A value that is there but has no text, such as a number, gives
  // "", which differs from "(no value)".
  std::string Text(pf::RegRoot root, const std::string& key, const std::string& value,
                   pf::RegView view = pf::RegView::kDefault) {
    auto k = system->registry().OpenKey(root, key, view);
    if (!k) return "(no key)";
    auto v = k->Value(value);
    return v ? pf::RegValueText(*v) : "(no value)";
  }
  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
};

// The path below HKEY_LOCAL_MACHINE, shared by the volume's and the prefix's tests. Through the
// 32-bit view the same path leads to another key, below Wow6432Node.
const std::string kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

TEST_F(OfflineWindowsTest, ProfilesAndTheCurrentUser) {
  EXPECT_EQ(system->Kind(), pf::SystemKind::kOfflineWindows);
  EXPECT_NE(system->Description().find("Windows 10 Pro (build 19045)"), std::string::npos);
  const auto users = system->Users();
  ASSERT_EQ(users.size(), 2u);  // the service accounts' short identifiers are not users
  EXPECT_EQ(users[0].name, "Ann");
  EXPECT_EQ(users[0].profile_folder, "C:\\Users\\Ann");
  EXPECT_EQ(users[1].name, "Bob");
  EXPECT_EQ(system->CurrentUser(), "Ann");  // the first profile
  // The name is matched without regard to case, and the answer has the profile's own spelling, not
  // the caller's.
  EXPECT_EQ(Open("BOB")->CurrentUser(), "Bob");
  std::string error;
  // An unknown user must not fall back to the first profile: a caller asking for Carol would
  // otherwise read and change Ann's registry.
  EXPECT_FALSE(pf::OpenOfflineWindows(dir.path(), "Carol", error));
  EXPECT_NE(error.find("Carol"), std::string::npos);
}

// Checks that the different names of one place meet in the same data: roots, user identifiers,
// views, classes and the current control set.
TEST_F(OfflineWindowsTest, RegistryRootsViewsAndControlSet) {
  using pf::RegRoot;
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "\"C:\\Program Files\\Up\\up.exe\" /q");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, "software\\microsoft\\windows\\currentversion\\RUN", "updater"),
            "\"C:\\Program Files\\Up\\up.exe\" /q");  // no case anywhere
  // The 32-bit view reads below SOFTWARE\Wow6432Node. The value shows up there and not in the
  // default view, so neither view falls back to the other.
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Old32", pf::RegView::k32), "C:\\Old\\old.exe");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Old32"), "(no value)");
  // CurrentControlSet is the one Select\Current names.
  const auto services = system->registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  ASSERT_TRUE(services);
  // On this volume the current set is ControlSet002, as NativeKeyPathsAndLongNames shows, so this
  // list must come from that set.
  EXPECT_EQ(services->SubKeyNames(), std::vector<std::string>{"EvilSvc"});
  EXPECT_EQ(Text(RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "AnnRun"),
            "C:\\Users\\Ann\\run.exe");
  // Ann's identifier below HKEY_USERS reaches the same data as HKEY_CURRENT_USER, because she is
  // the current user of this system.
  EXPECT_EQ(Text(RegRoot::kUsers, "S-1-5-21-7-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "AnnRun"),
            "C:\\Users\\Ann\\run.exe");
  // The user's classes hang below HKEY_USERS as a tree of their own, named with the identifier
  // plus "_Classes". The empty value name asks for the key's default value.
  EXPECT_EQ(Text(RegRoot::kUsers, "S-1-5-21-7-1001_Classes\\CLSID\\{22222222-0000-0000-0000-000000000000}\\InprocServer32", ""),
            "C:\\Users\\Ann\\b.dll");
  // HKEY_CLASSES_ROOT: the user's classes over the machine's.
  const auto clsid = system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID");
  ASSERT_TRUE(clsid);
  auto names = clsid->SubKeyNames();
  // Sorted before comparing, so the test doesn't depend on the order in which the two class trees
  // are merged.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"{11111111-0000-0000-0000-000000000000}",
                                             "{22222222-0000-0000-0000-000000000000}"}));
  // Software\Classes in the user's hive leads into the same "_Classes" tree, so this gives the
  // same DLL as the lookup below HKEY_USERS.
  EXPECT_EQ(Text(RegRoot::kCurrentUser, "Software\\Classes\\CLSID\\{22222222-0000-0000-0000-000000000000}\\InprocServer32", ""),
            "C:\\Users\\Ann\\b.dll");
  // A root part with no hive on the volume reads as a missing key, a null result and not a failure
  // of the whole system.
  EXPECT_EQ(system->registry().OpenKey(RegRoot::kLocalMachine, "SAM"), nullptr);
}

TEST_F(OfflineWindowsTest, FoldersEnvironmentAndPaths) {
  auto& files = system->files();
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProfile), "C:\\Users\\Ann");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), "C:\\Users\\Ann\\AppData\\Roaming");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kLocalAppData), "C:\\Users\\Ann\\AppData\\Local");
  // A folder moved to another drive is reported as the registry names it, even though HostPath,
  // further down, can't map D: on this volume. Callers have to expect a known folder without a
  // host path.
  EXPECT_EQ(files.Folder(pf::KnownFolder::kDesktop), "D:\\Desktops\\Ann");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kWindows), "C:\\Windows");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kSystem), "C:\\Windows\\System32");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProgramFilesX86), "C:\\Program Files (x86)");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kCommonAppData), "C:\\ProgramData");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kTemp), "C:\\Users\\Ann\\AppData\\Local\\Temp");  // the user's wins
  EXPECT_EQ(files.Environment("kv_machine"), "C:\\m");
  // An unknown name keeps its percent signs, and the single "%" of "100%" starts no reference.
  EXPECT_EQ(files.ExpandEnvironment("%SystemRoot%\\x %UNKNOWN% 100%"), "C:\\Windows\\x %UNKNOWN% 100%");
  // Parts that exist take the spelling on the disk: USERS becomes Users and ntuser.dat becomes
  // NTUSER.DAT. On a host that tells case apart, the path as given would not open.
  EXPECT_EQ(files.HostPath("C:\\USERS\\bob\\ntuser.dat"), dir.path() / "Users/bob/NTUSER.DAT");
  // Parts that don't exist are kept as given, so a path can be mapped before its file is there.
  // Forward slashes and a small drive letter are accepted as well.
  EXPECT_EQ(files.HostPath("c:/Windows/absent/x.exe"), dir.path() / "Windows/absent/x.exe");
  EXPECT_EQ(files.HostPath("D:\\Desktops\\Ann"), std::nullopt);  // not this volume
  // A relative path has no current folder to start from in a system that isn't running.
  EXPECT_EQ(files.HostPath("relative\\x"), std::nullopt);
  EXPECT_FALSE(system->processes().Available());
}

TEST_F(OfflineWindowsTest, ServicesAndTheirDisabling) {
  auto list = system->services().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "EvilSvc");
  EXPECT_EQ(list[0].image_path, "C:\\Windows\\evil.exe -k");
  EXPECT_EQ(list[0].start, pf::ServiceStart::kAutomatic);
  // Stopping needs a running service manager. Disabling is a registry change, so it works on the
  // files alone.
  EXPECT_FALSE(system->services().Stop("EvilSvc").ok);
  ASSERT_TRUE(system->services().Disable("EvilSvc").ok);
  // Read through a newly opened system, which shows that the change is in the hive on disk and not
  // just in memory.
  EXPECT_EQ(Open("")->services().List()[0].start, pf::ServiceStart::kDisabled);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "Windows/System32/config")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // no temporary or backup left beside the hives
}

TEST_F(OfflineWindowsTest, WritesGoToTheRightHiveAndDamagedHivesAreNeverWritten) {
  using pf::RegRoot;
  auto& reg = system->registry();
  const std::string user_run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(reg.SetValue(RegRoot::kCurrentUser, user_run, pf::RegStringValue("New", "x.exe")).ok);
  // Written through one root and read through the other: both must lead to one hive, with no stale
  // copy behind either.
  EXPECT_EQ(Text(RegRoot::kUsers, "S-1-5-21-7-1001\\" + user_run, "New"), "x.exe");
  ASSERT_TRUE(reg.DeleteValue(RegRoot::kCurrentUser, user_run, "AnnRun").ok);
  EXPECT_EQ(Text(RegRoot::kCurrentUser, user_run, "AnnRun"), "(no value)");
  EXPECT_EQ(Text(RegRoot::kCurrentUser, user_run, "New"), "x.exe");  // the other values stay
  // Deleting a value that is already gone is a failure, so a caller can tell a change made from a
  // change that had nothing to do.
  EXPECT_FALSE(reg.DeleteValue(RegRoot::kCurrentUser, user_run, "AnnRun").ok);
  // CurrentControlSet has to be resolved for writing as it is for reading, or the key would not be
  // found in the hive.
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc").ok);
  EXPECT_TRUE(Open("")->services().List().empty());

  // Bob's hive is damaged: nothing is written to it.
  const fs::path bob = dir / "Users/bob/NTUSER.DAT";
  // The damage is done after SetUp opened the volume, so an earlier successful opening is no
  // licence to write: the hive has to be found unusable when the change is asked for. Its 8192
  // bytes of "X" lack the signature a hive starts with.
  kvtest::WriteFile(bob, std::string(8192, 'X'));
  const auto result = reg.SetValue(RegRoot::kUsers, "S-1-5-21-7-1002\\Software\\X", pf::RegDwordValue("v", 1));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("not a usable registry hive"), std::string::npos) << result.error;
  // Compared whole, because even a refused write could have altered the header or the length.
  EXPECT_EQ(kvtest::ReadFile(bob), std::string(8192, 'X'));
}

// The parent key is saved but just its Run subkey is deleted. The restore therefore goes onto a
// key that still exists, and has to bring back the missing subkey while ProgramFilesDir stays
// readable.
TEST_F(OfflineWindowsTest, KeyTreesSaveToAHiveAndComeBack) {
  using pf::RegRoot;
  auto& reg = system->registry();
  const fs::path saved = dir / "run.hiv";
  ASSERT_TRUE(reg.SaveKeyTree(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", saved).ok);
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kLocalMachine, kRun).ok);
  EXPECT_EQ(reg.OpenKey(RegRoot::kLocalMachine, kRun), nullptr);
  ASSERT_TRUE(reg.RestoreKeyTree(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", saved).ok);
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "\"C:\\Program Files\\Up\\up.exe\" /q");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"),
            "C:\\Program Files");
  EXPECT_FALSE(reg.SaveKeyTree(RegRoot::kLocalMachine, "SOFTWARE\\Absent", dir / "absent.hiv").ok);
}

// Between BeginBatch and CommitBatch changes are gathered in memory, one pending state per hive.
// Reads answer from that state while the files stay as they were, and the commit replaces each
// changed file once however many changes it got.
TEST_F(OfflineWindowsTest, ABatchWritesEachChangedHiveOnceAndReadsSeeItsChanges) {
  using pf::RegRoot;
  auto& reg = system->registry();
  const fs::path software = dir / "Windows/System32/config/SOFTWARE", system_hive = dir / "Windows/System32/config/SYSTEM";
  const std::string software_before = kvtest::ReadFile(software), system_before = kvtest::ReadFile(system_hive);
  const std::string services = "SYSTEM\\CurrentControlSet\\Services";
  reg.BeginBatch();
  // A starting value to measure from, since earlier work in the same process may already have
  // raised the count.
  const auto writes = pf::ReplacedFileCount();
  ASSERT_TRUE(reg.DeleteValue(RegRoot::kLocalMachine, kRun, "Updater").ok);
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, kRun, pf::RegStringValue("Added", "C:\\a.exe")).ok);
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kLocalMachine, services + "\\EvilSvc").ok);
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, services + "\\New", pf::RegDwordValue("Start", 4)).ok);
  // A refused change is not counted: SOFTWARE stands at 2 below, not 3.
  EXPECT_FALSE(reg.DeleteValue(RegRoot::kLocalMachine, kRun, "Updater").ok);  // gone already
  // Reads see the changes; the disk does not yet.
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "(no value)");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Added"), "C:\\a.exe");
  EXPECT_FALSE(reg.OpenKey(RegRoot::kLocalMachine, services + "\\EvilSvc"));
  EXPECT_EQ(pf::ReplacedFileCount(), writes);
  // Comparing the bytes as well as the count would catch a file written in place, without being
  // replaced.
  EXPECT_EQ(kvtest::ReadFile(software), software_before);
  EXPECT_EQ(kvtest::ReadFile(system_hive), system_before);
  // One value deleted and one set; a key deleted, one made and a value set in it.
  EXPECT_EQ(reg.BatchChanges(), (std::map<std::string, uint64_t>{{software.string(), 2}, {system_hive.string(), 3}}));

  // The commit returns the hives that failed, with an error for each, so an empty result means
  // that all were written.
  EXPECT_TRUE(reg.CommitBatch().empty());
  // Five changes went into two hives, so two files are replaced.
  EXPECT_EQ(pf::ReplacedFileCount(), writes + 2);
  EXPECT_TRUE(reg.BatchChanges().empty());
  // This destroys the old system, and with it the registry that reg refers to. From here on the
  // test must go through system->registry().
  system = Open("");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "(no value)");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Added"), "C:\\a.exe");
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, services + "\\EvilSvc"));
  EXPECT_EQ(Text(RegRoot::kLocalMachine, services + "\\New", "Start"), "");  // a number: no text, but there
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kLocalMachine, services + "\\New")->Value("Start"));
  // Outside a batch each change is written at once again.
  ASSERT_TRUE(system->registry().DeleteValue(RegRoot::kLocalMachine, kRun, "Added").ok);
  // Two files from the commit and one from this single deletion.
  EXPECT_EQ(pf::ReplacedFileCount(), writes + 3);
}

// A hive's batch is kept whole or dropped whole. Writing a tree that was restored in part would
// leave the registry in a state nobody asked for, so one failure gives up every pending change to
// that hive, earlier ones included.
TEST_F(OfflineWindowsTest, AChangeThatFailsHalfWayGivesUpItsHivesBatch) {
  using pf::RegRoot;
  // A saved key tree whose second level holds a key that cannot be named:
  // restoring it sets the first level's value and then fails.
  const fs::path saved = dir / "saved.hiv";
  // The subkey's name is the letter U+0416 twice. A letter outside Latin-1 makes the hive store
  // the name as UTF-16, where it can be found as the bytes 16 04 16 04.
  kvtest::WriteHive(saved, {kvtest::Str("", "first", "1"), kvtest::Key("Z\\\xd0\x96\xd0\x96")});
  std::string bytes = kvtest::ReadFile(saved);
  size_t copies = 0;
  // Each match has its second byte changed, so the first unit 0x0416 becomes 0xD816. That is a
  // high surrogate, and the 0x0416 after it is no low one, so the name is not valid UTF-16. The
  // length stays the same and no offset in the hive moves. The explicit length 4 gives the search
  // its four bytes whatever they contain.
  for (size_t at = bytes.find(std::string("\x16\x04\x16\x04", 4)); at != std::string::npos;
       at = bytes.find(std::string("\x16\x04\x16\x04", 4), at + 4), ++copies)
    bytes[at + 1] = static_cast<char>(0xD8);  // a lone high surrogate
  // Without a match the saved hive would still be valid, the restore would succeed, and the test
  // would no longer test a failure.
  ASSERT_NE(copies, 0u);
  kvtest::WriteFile(saved, bytes);

  const fs::path software = dir / "Windows/System32/config/SOFTWARE";
  const std::string software_before = kvtest::ReadFile(software);
  auto& reg = system->registry();
  reg.BeginBatch();
  // Made before the failing restore, so that there is an innocent pending change to lose; its
  // return to the old value is checked below.
  ASSERT_TRUE(reg.DeleteValue(RegRoot::kLocalMachine, kRun, "Updater").ok);  // an earlier change to the same hive
  const auto restored = reg.RestoreKeyTree(RegRoot::kLocalMachine, "SOFTWARE\\Restored", saved);
  EXPECT_FALSE(restored.ok);
  // Nothing of the hive's batch is kept: reads see the disk, later changes
  // to it are refused; other hives go on.
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "\"C:\\Program Files\\Up\\up.exe\" /q");
  EXPECT_FALSE(reg.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Restored"));
  const auto later = reg.SetValue(RegRoot::kLocalMachine, kRun, pf::RegStringValue("Later", "x"));
  EXPECT_FALSE(later.ok);
  EXPECT_NE(later.error.find("half-way"), std::string::npos) << later.error;
  // SYSTEM is a hive of its own, so its batch goes on although SOFTWARE's has been given up.
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc").ok);
  // The commit names the hive that was given up, yet still writes the others: the reopened system
  // below has lost EvilSvc while SOFTWARE is byte for byte the same.
  const auto failed = reg.CommitBatch();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.begin()->first, software.string());
  EXPECT_NE(failed.begin()->second.find("half-way"), std::string::npos) << failed.begin()->second;
  EXPECT_EQ(kvtest::ReadFile(software), software_before);
  system = Open("");
  EXPECT_TRUE(system->services().List().empty());
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Updater"), "\"C:\\Program Files\\Up\\up.exe\" /q");
}

TEST_F(OfflineWindowsTest, DeleteAtNextStartAsWindowsDoes) {
  auto& files = system->files();
  ASSERT_TRUE(files.DeleteAtNextStart("C:\\Windows\\evil.exe").ok);
  ASSERT_TRUE(files.DeleteAtNextStart("C:\\Users\\Ann\\run.exe").ok);
  auto key = system->registry().OpenKey(pf::RegRoot::kLocalMachine,
                                        "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  ASSERT_TRUE(key);
  auto v = key->Value("PendingFileRenameOperations");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, pf::RegType::kMultiString);
  std::u16string text;
  // Joins two bytes, lowest first, into one UTF-16 unit. Testing i + 1 keeps an odd last byte from
  // reading past the end.
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) text += static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
  // Behind each path one zero ends the path and another is the empty new name; the last zero ends
  // the whole list. The zeros are added as single characters because a literal passed as a pointer
  // would stop at its first zero.
  EXPECT_EQ(text, std::u16string(u"\\??\\C:\\Windows\\evil.exe") + u'\0' + u'\0' + u"\\??\\C:\\Users\\Ann\\run.exe" +
                      u'\0' + u'\0' + u'\0');
}

TEST_F(OfflineWindowsTest, PlaceRuleFoldersComeFromTheHives) {
  // The folders are expected in small letters, unlike those Folder returns. The ones for 32-bit
  // programs stand in a map of their own, under the same "%programfiles%" name.
  const auto folders = kv::PlaceFoldersOf(*system);
  EXPECT_EQ(folders.single.at("%windir%"), "c:\\windows");
  EXPECT_EQ(folders.single.at("%programfiles%"), "c:\\program files");
  EXPECT_EQ(folders.single86.at("%programfiles%"), "c:\\program files (x86)");
  EXPECT_EQ(folders.single.at("%sysdrive%"), "c:");
  // Ann's folder (the current user's, always), and Bob's, which exists.
  EXPECT_EQ(folders.per_user.at("AppData"),
            (std::vector<std::string>{"c:\\users\\ann\\appdata\\roaming", "c:\\users\\bob\\appdata\\roaming"}));
  // Bob has no Desktop folder on the volume: only Ann's.
  EXPECT_EQ(folders.per_user.at("Desktop"), std::vector<std::string>{"d:\\desktops\\ann"});
}

// Two different refusals. An empty folder is no Windows at all; with the hive files in place but
// filled with garbage, the error is about the hive. Getting that second message also shows that
// the files are found whatever the case of their names.
TEST(OfflineWindows, FoldersThatAreNotWindowsAreRefused) {
  kvtest::TempDir dir;
  std::string error;
  EXPECT_FALSE(pf::OpenOfflineWindows(dir.path(), "", error));
  EXPECT_NE(error.find("not a Windows installation"), std::string::npos);
  fs::create_directories(dir / "WINDOWS/system32/CONFIG");
  kvtest::WriteFile(dir / "WINDOWS/system32/CONFIG/software", "garbage");
  kvtest::WriteFile(dir / "WINDOWS/system32/CONFIG/system", "garbage");
  EXPECT_FALSE(pf::OpenOfflineWindows(dir.path(), "", error));
  EXPECT_NE(error.find("not a usable registry hive"), std::string::npos);
}

// ---- a Wine prefix ----

namespace {

// The prefix lies one level below the temporary folder because drive D: leads to a second folder
// beside it, named like the prefix with "-d" added. Members are built in the order they are
// declared, so dir must stay before root, which is made from it.
class WinePrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::WriteWinePrefix(root);
    std::string error;
    system = pf::OpenOfflineWindows(root, "", error);
    ASSERT_TRUE(system) << error;
  }
  // Clears the folder D: leads to. The error code keeps a failed removal from throwing out of the
  // tear-down.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root.string() + "-d", ec);
  }
  std::string Text(pf::RegRoot r, const std::string& key, const std::string& value,
                   pf::RegView view = pf::RegView::kDefault) {
    auto k = system->registry().OpenKey(r, key, view);
    if (!k) return "(no key)";
    auto v = k->Value(value);
    return v ? pf::RegValueText(*v) : "(no value)";
  }
  kvtest::TempDir dir;
  fs::path root = dir / "prefix";
  std::unique_ptr<pf::InspectedSystem> system;
};

}  // namespace

TEST_F(WinePrefixTest, UsersFoldersAndRegistryRoots) {
  EXPECT_EQ(system->Kind(), pf::SystemKind::kWinePrefix);
  EXPECT_NE(system->Description().find("Microsoft Windows 10 (build 19043) under Wine"), std::string::npos);
  ASSERT_EQ(system->Users().size(), 1u);
  EXPECT_EQ(system->CurrentUser(), "ann");
  auto& files = system->files();
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), "C:\\users\\ann\\AppData\\Roaming");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kTemp), "C:\\users\\ann\\Temp");  // the user's TEMP over the machine's
  EXPECT_EQ(files.Folder(pf::KnownFolder::kSystem), "C:\\windows\\System32");
  EXPECT_EQ(files.ExpandEnvironment("%ProgramFiles%\\x"), "C:\\Program Files\\x");

  using pf::RegRoot;
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Tool"), "C:\\Program Files\\Tool\\tool.exe");
  EXPECT_EQ(Text(RegRoot::kLocalMachine, kRun, "Old32", pf::RegView::k32), "D:\\old.exe");
  EXPECT_EQ(Text(RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "AnnRun"),
            "C:\\users\\ann\\run.exe");
  // Text returns what is stored, with references left unexpanded.
  EXPECT_EQ(Text(RegRoot::kUsers, "S-1-5-21-0-0-0-1000\\Environment", "TEMP"), "%USERPROFILE%\\Temp");
  // The value exists and is empty; a missing one would give "(no value)". So the .DEFAULT user's
  // registry has been read as well.
  EXPECT_EQ(Text(RegRoot::kUsers, ".DEFAULT\\Control Panel\\Desktop", "Wallpaper"), "");
  // HKEY_CLASSES_ROOT: the user's classes (in user.reg) over the machine's.
  const auto clsid = system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID");
  ASSERT_TRUE(clsid);
  EXPECT_EQ(clsid->SubKeyNames().size(), 2u);
  EXPECT_EQ(Text(RegRoot::kUsers, "S-1-5-21-0-0-0-1000_Classes\\CLSID\\{22222222-0000-0000-0000-000000000000}\\InprocServer32", ""),
            "C:\\users\\ann\\b.dll");
  // Services of CurrentControlSet, a key of its own in a Wine registry.
  const auto services = system->services().List();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].image_path, "C:\\windows\\evil.exe");

  // One source for each registry file read. A state other than "ok" would mean that part of the
  // answers above came from an incomplete registry.
  const auto sources = system->Sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1].what, "user.reg of ann");
  for (const auto& s : sources) EXPECT_EQ(s.state, "ok") << s.what;
}

TEST_F(WinePrefixTest, DrivesComeFromDosdevices) {
  auto& files = system->files();
  // Each part takes the spelling on the disk: USERS becomes users, Ann becomes ann, appdata
  // becomes AppData.
  EXPECT_EQ(files.HostPath("C:\\USERS\\Ann\\appdata"), root / "drive_c/users/ann/AppData");
  // System32 is found as system32, while new.dll, which doesn't exist, keeps the name it was
  // given.
  EXPECT_EQ(files.HostPath("c:/windows/System32/new.dll"), root / "drive_c/windows/system32/new.dll");
  EXPECT_EQ(files.HostPath("E:\\x"), std::nullopt);
  // A path that starts with a backslash but has no drive letter is taken from the root of C:.
  EXPECT_EQ(files.HostPath("\\windows"), root / "drive_c/windows");
  // D: leads outside the prefix: part of the system only when named.
  EXPECT_EQ(files.HostPath("D:\\old.exe"), std::nullopt);
  std::string error;
  // The extra argument lists drive letters to include; a small "d" is enough for D:. Without it
  // the same path maps to nothing, as checked just before.
  const auto with_d = pf::OpenOfflineWindows(root, "", "d", error);
  ASSERT_TRUE(with_d) << error;
  // The drive is reached through a link, so the result is compared with the folder's real path.
  EXPECT_EQ(with_d->files().HostPath("D:\\old.exe"), fs::canonical(root.string() + "-d") / "old.exe");
  // ".." at a drive's root stays at the root. The path therefore ends in D:'s own folder, at
  // prefix/system.reg, and not at the real prefix that lies beside that folder.
  EXPECT_EQ(with_d->files().HostPath("D:\\..\\prefix\\system.reg"), fs::canonical(root.string() + "-d") / "prefix/system.reg");
  // A drive that is not there, or not a letter, cannot be named; a mounted
  // volume has its system drive alone.
  EXPECT_FALSE(pf::OpenOfflineWindows(root, "", "Q", error));
  EXPECT_NE(error.find("no drive Q:"), std::string::npos) << error;
  EXPECT_FALSE(pf::OpenOfflineWindows(root, "", "1", error));
  kvtest::WriteWindowsVolume(dir / "volume");
  EXPECT_FALSE(pf::OpenOfflineWindows(dir / "volume", "", "D", error));
  EXPECT_NE(error.find("system drive alone"), std::string::npos) << error;
}

// 32-bit classes sit in a Wow6432Node key inside Classes, for the machine and for the user alike.
// The test writes them there by their full paths and then expects the 32-bit view to find, name
// and delete them by the short path CLSID\...
TEST_F(WinePrefixTest, ThirtyTwoBitClassesAreReadWhereWindowsKeepsThem) {
  auto& reg = system->registry();
  using pf::RegRoot;
  const std::string machine = "{AAAAAAAA-0000-0000-0000-000000000000}";
  const std::string user = "{BBBBBBBB-0000-0000-0000-000000000000}";
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + machine + "\\InprocServer32",
                           pf::RegStringValue("", "C:\\windows\\syswow64\\m.dll"))
                  .ok);
  ASSERT_TRUE(reg.SetValue(RegRoot::kCurrentUser, "Software\\Classes\\Wow6432Node\\CLSID\\" + user + "\\InprocServer32",
                           pf::RegStringValue("", "C:\\users\\ann\\u.dll"))
                  .ok);
  // Lists the class identifiers one view shows, sorted. A missing CLSID key gives an empty list,
  // so the last check passes whether the emptied key stays or goes.
  auto names = [&](pf::RegView view) {
    const auto clsid = reg.OpenKey(RegRoot::kClassesRoot, "CLSID", view);
    auto out = clsid ? clsid->SubKeyNames() : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(pf::RegView::k32), (std::vector<std::string>{machine, user}));
  // The default view shows just the prefix's two original classes: the views don't mix, in either
  // direction.
  EXPECT_EQ(names(pf::RegView::kDefault), (std::vector<std::string>{"{11111111-0000-0000-0000-000000000000}",
                                                                    "{22222222-0000-0000-0000-000000000000}"}));
  EXPECT_EQ(Text(RegRoot::kClassesRoot, "CLSID\\" + user + "\\InprocServer32", "", pf::RegView::k32),
            "C:\\users\\ann\\u.dll");
  // The redirection also holds when the classes are reached through HKEY_LOCAL_MACHINE instead of
  // the merged root.
  EXPECT_EQ(Text(RegRoot::kLocalMachine, "Software\\Classes\\CLSID\\" + machine + "\\InprocServer32", "", pf::RegView::k32),
            "C:\\windows\\syswow64\\m.dll");
  // The path is given below the root that was asked for, with the Wow6432Node step the view had
  // hidden.
  EXPECT_EQ(reg.NativeKeyPath(RegRoot::kClassesRoot, "CLSID\\" + user, pf::RegView::k32), "Wow6432Node\\CLSID\\" + user);
  // Removed through the 32-bit view, from the file that holds it.
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kClassesRoot, "CLSID\\" + user, pf::RegView::k32).ok);
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kClassesRoot, "CLSID\\" + machine, pf::RegView::k32).ok);
  EXPECT_EQ(kvtest::ReadFile(root / "user.reg").find("BBBBBBBB"), std::string::npos);
  EXPECT_EQ(kvtest::ReadFile(root / "system.reg").find("AAAAAAAA"), std::string::npos);
  EXPECT_EQ(names(pf::RegView::k32), std::vector<std::string>{});
}

TEST_F(WinePrefixTest, WritesGoToTheRightFile) {
  auto& reg = system->registry();
  using pf::RegRoot;
  const std::string before = kvtest::ReadFile(root / "system.reg");
  ASSERT_TRUE(reg.SetValue(RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           pf::RegStringValue("New", "C:\\new.exe"))
                  .ok);
  EXPECT_EQ(kvtest::ReadFile(root / "system.reg"), before);  // the user's keys live in user.reg
  // The file's text format doubles each backslash, and the C++ literal doubles them once more: the
  // line sought is "New"="C:\\new.exe".
  EXPECT_NE(kvtest::ReadFile(root / "user.reg").find("\"New\"=\"C:\\\\new.exe\""), std::string::npos);
  ASSERT_TRUE(system->services().Disable("EvilSvc").ok);
  ASSERT_TRUE(reg.DeleteValue(RegRoot::kLocalMachine, kRun, "Tool").ok);
  EXPECT_FALSE(reg.DeleteKeyTree(RegRoot::kLocalMachine, "SOFTWARE").ok);  // a part's root stays
  EXPECT_FALSE(reg.DeleteKeyTree(RegRoot::kCurrentUser, "Software\\Classes").ok);

  std::string error;
  auto again = pf::OpenOfflineWindows(root, "", error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->services().List()[0].start, pf::ServiceStart::kDisabled);
  // Deleting the last value leaves the key itself in place, so it still opens and has no values.
  // Old32 isn't among them because it lives in the 32-bit view.
  const auto run = again->registry().OpenKey(RegRoot::kLocalMachine, kRun);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ValueNames().empty());
  EXPECT_TRUE(again->registry().OpenKey(RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run")->Value("New"));

  // A key tree goes to a hive file (the quarantine's form) and comes back.
  const fs::path saved = dir / "run.hiv";
  const std::string clsid = "CLSID\\{22222222-0000-0000-0000-000000000000}";
  // Read through the merged root, but deleted and restored below the user's own Software\Classes,
  // since a restore needs one definite place to write to. With the user's key gone the merged root
  // finds nothing, so no machine class of that name lay underneath.
  ASSERT_TRUE(reg.SaveKeyTree(RegRoot::kClassesRoot, clsid, saved).ok);
  ASSERT_TRUE(reg.DeleteKeyTree(RegRoot::kCurrentUser, "Software\\Classes\\" + clsid).ok);
  EXPECT_EQ(Text(RegRoot::kClassesRoot, clsid + "\\InprocServer32", ""), "(no key)");
  ASSERT_TRUE(reg.RestoreKeyTree(RegRoot::kCurrentUser, "Software\\Classes\\" + clsid, saved).ok);
  EXPECT_EQ(Text(RegRoot::kClassesRoot, clsid + "\\InprocServer32", ""), "C:\\users\\ann\\b.dll");
}

// A running server keeps the registry in memory and writes the files itself, so a change made to
// them behind its back could be lost. Changes are therefore refused while its lock is held, and
// reads go on.
TEST_F(WinePrefixTest, NothingIsWrittenWhileWineRuns) {
  // A running Wine server holds a write lock on "lock" in the prefix's
  // server folder; another process plays it here.
  struct stat st {};
  // The server folder is named after the prefix's device and inode in hexadecimal: device 0x801
  // and inode 0x2a with user 1000 would give /tmp/.wine-1000/server-801-2a. The prefix must exist
  // by now for stat to find them.
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  char folder[128];
  std::snprintf(folder, sizeof folder, "/tmp/.wine-%u/server-%llx-%llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  fs::create_directories(folder);
  const fs::path lock = fs::path(folder) / "lock";
  kvtest::WriteFile(lock, "");
  // ready tells the test that the lock is held, and done keeps the child alive until the test has
  // finished its checks.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The lock has to belong to another process: fcntl locks are owned per process, so one the test
  // took itself would not conflict with its own query.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR);
    // Start and length stay zero, which together with SEEK_SET locks the whole file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The outcome is sent either way, so the test isn't left waiting in read when the lock can't
    // be taken.
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Blocks until the test writes its byte. The lock lasts as long as this process does, so
    // leaving earlier would release it too soon.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_TRUE(pf::WineServerRunning(root));
  const std::string before = kvtest::ReadFile(root / "system.reg");
  const auto r = system->registry().DeleteValue(pf::RegRoot::kLocalMachine, kRun, "Tool");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Wine is running"), std::string::npos) << r.error;
  EXPECT_EQ(kvtest::ReadFile(root / "system.reg"), before);
  EXPECT_EQ(Text(pf::RegRoot::kLocalMachine, kRun, "Tool"), "C:\\Program Files\\Tool\\tool.exe");  // reading goes on
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Asked after waitpid, when the child has ended for certain and the kernel has dropped its lock.
  EXPECT_FALSE(pf::WineServerRunning(root));
  fs::remove_all(folder);
}

// A Linux disk stores no short names, so they are worked out: the first six letters without
// spaces, "~1", and three letters of the extension. "Long File Name.html" gives LONGFI~1.HTM.
// Where two entries share the six letters, nothing tells which was numbered first, and neither is
// returned.
TEST(OfflineWindows, ShortNamesResolveWhenOnlyOneEntryCouldHaveThem) {
  kvtest::TempDir dir;
  // Two holds ProgramData beside Program Files, which both shorten to PROGRA. They have a folder
  // of their own because at the top level PROGRA~1 must stay unambiguous.
  for (const char* name : {"Program Files/Common Files/x.dll", "Users/Long File Name.html", "Users/readme.txt",
                           "Two/ProgramData/a", "Two/Program Files/b", "Mixed/Setup Files/i.exe"}) {
    fs::create_directories((dir / name).parent_path());
    kvtest::WriteFile(dir / name, "x");
  }
  struct Case {
    const char* path;
    const char* found;  // "" when it does not resolve
  };
  // SETUP~1 fails although "Setup Files" begins with those letters: dropping the space gives
  // SETUPF, so the short name has to carry six letters, not five.
  const Case cases[] = {
      {"PROGRA~1\\COMMON~1\\X.DLL", "Program Files/Common Files/x.dll"},
      {"progra~1\\common~1", "Program Files/Common Files"},
      {"Users\\LONGFI~1.HTM", "Users/Long File Name.html"},
      {"Users\\LONGFI~1.TXT", ""},  // the extension must match too
      {"Users\\README~1.TXT", ""},  // an 8.3 name has no alias
      {"Two\\PROGRA~1", ""},         // which got ~1 depends on the order they were made in
      {"Two\\PROGRA~2", ""},
      {"Mixed\\SETUPF~1\\I.EXE", "Mixed/Setup Files/i.exe"},
      {"Mixed\\SETUP~1", ""},
  };
  for (const auto& c : cases) {
    const auto found = pf::ResolveCaseInsensitive(dir.path(), c.path);
    if (*c.found)
      EXPECT_EQ(found, dir.path() / c.found) << c.path;
    else
      EXPECT_EQ(found, std::nullopt) << c.path;
  }
}

namespace {

using kvtest::WinsockCatalogItem;

}  // namespace

// A provider can own several entries in both catalogs. Windows expects the entries to be numbered
// without gaps and to match the stored counts, so a removal has to renumber and recount, not just
// delete keys.
TEST_F(OfflineWindowsTest, WinsockProvidersAreListedAndRemovedWhole) {
  const std::string catalog9 = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";
  auto& reg = system->registry();
  struct Entry {
    const char* catalog;
    const char* key;
    const char* path;
    uint8_t guid;
    std::u16string description;
  };
  // The two providers alternate, so that removing one leaves gaps: of entries 1 to 4 in the first
  // catalog 1 and 3 stay, and in the second catalog the first entry goes.
  const Entry entries[] = {
      {"Catalog_Entries", "000000000001", "%SystemRoot%\\system32\\mswsock.dll", 0x11, u"MSAFD Tcpip [TCP/IP]"},
      {"Catalog_Entries", "000000000002", "C:\\Windows\\evil.dll", 0x22, u"Evil [TCP/IP]"},
      {"Catalog_Entries", "000000000003", "%SystemRoot%\\system32\\mswsock.dll", 0x11, u"MSAFD Tcpip [UDP/IP]"},
      {"Catalog_Entries", "000000000004", "C:\\Windows\\evil.dll", 0x22, u"Evil [UDP/IP]"},
      {"Catalog_Entries64", "000000000001", "C:\\Windows\\evil.dll", 0x22, u"Evil [TCP/IP]"},
      {"Catalog_Entries64", "000000000002", "%SystemRoot%\\system32\\mswsock.dll", 0x11, u"MSAFD Tcpip [TCP/IP]"},
  };
  for (const auto& e : entries)
    ASSERT_TRUE(reg.SetValue(pf::RegRoot::kLocalMachine, catalog9 + "\\" + e.catalog + "\\" + e.key,
                             WinsockCatalogItem(e.path, e.guid, e.description))
                    .ok);
  // The counts are set by hand, because writing the entries as plain registry values doesn't
  // maintain them.
  ASSERT_TRUE(reg.SetValue(pf::RegRoot::kLocalMachine, catalog9, pf::RegDwordValue("Num_Catalog_Entries", 4)).ok);
  ASSERT_TRUE(reg.SetValue(pf::RegRoot::kLocalMachine, catalog9, pf::RegDwordValue("Num_Catalog_Entries64", 2)).ok);

  auto& winsock = system->winsock();
  auto list = winsock.List();
  ASSERT_EQ(list.size(), 6u);
  // The provider's byte 0x22 ends the first group: a GUID's first group is printed as a number
  // stored lowest byte first, so the bytes 22 A1 A2 A3 read A3A2A122.
  EXPECT_EQ(list[1].id, "{A3A2A122-A5A4-A7A6-A8A9-AAABACADAEAF}");
  EXPECT_EQ(list[1].path, "C:\\Windows\\evil.dll");
  EXPECT_EQ(list[1].description, "Evil [TCP/IP]");

  // An unknown identifier is an error and changes nothing, as the count of six entries afterwards
  // confirms.
  const auto missing = winsock.Remove("{00000000-0000-0000-0000-000000000000}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("no such Winsock provider"), std::string::npos);
  EXPECT_EQ(winsock.List().size(), 6u);

  ASSERT_TRUE(winsock.Remove(list[1].id).ok);  // every entry of the provider, in both catalogs
  list = winsock.List();
  // Six entries less three of the removed provider: two in the first catalog and one in the
  // second.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& p : list) EXPECT_EQ(p.id, "{A3A2A111-A5A4-A7A6-A8A9-AAABACADAEAF}");
  // This entry was number 3 and has moved up to second place, so the remaining ones keep their
  // order.
  EXPECT_EQ(list[1].description, "MSAFD Tcpip [UDP/IP]");
  // Numbered again without a gap, and counted.
  const auto entries32 = reg.OpenKey(pf::RegRoot::kLocalMachine, catalog9 + "\\Catalog_Entries");
  ASSERT_TRUE(entries32);
  auto names = entries32->SubKeyNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000000000001", "000000000002"}));
  const auto counts = reg.OpenKey(pf::RegRoot::kLocalMachine, catalog9);
  // The new counts, 2 and 1, as DWORD bytes with the lowest first.
  EXPECT_EQ(counts->Value("Num_Catalog_Entries")->data, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(counts->Value("Num_Catalog_Entries64")->data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// NativeKeyPath tells where a key really is once view, control set and class merging are resolved.
// Two keys reached by different names can be compared by it, and a key the view doesn't show has
// no native path.
TEST_F(OfflineWindowsTest, NativeKeyPathsAndLongNames) {
  auto& reg = system->registry();
  using pf::RegRoot;
  using pf::RegView;
  struct Case {
    RegRoot root;
    std::string path;
    RegView view;
    // nullopt stands for a key that can't be seen under this root and view, even if it exists in
    // the other view.
    std::optional<std::string> native;
  };
  // 32-bit classes where Windows keeps them and where 32-bit programs
  // name them; the second is a link on Windows, so both are named as the first.
  const std::string c32 = "{CCCCCCCC-0000-0000-0000-000000000000}";
  const std::string a32 = "{DDDDDDDD-0000-0000-0000-000000000000}";
  // One class is stored under each of the two places, so both have to be looked up when the 32-bit
  // view is read.
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + c32, pf::RegDwordValue("x", 1)).ok);
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + a32, pf::RegDwordValue("x", 1)).ok);
  // Among the rows: a small "software" comes back as SOFTWARE with Wow6432Node put in for the
  // 32-bit view, CurrentControlSet comes back as ControlSet002, and c32 has no path in the default
  // view although its key exists.
  const Case cases[] = {
      {RegRoot::kClassesRoot, "CLSID\\" + c32, RegView::k32, "Wow6432Node\\CLSID\\" + c32},
      {RegRoot::kClassesRoot, "CLSID\\" + a32, RegView::k32, "Wow6432Node\\CLSID\\" + a32},
      {RegRoot::kClassesRoot, "CLSID\\" + c32, RegView::kDefault, std::nullopt},
      {RegRoot::kClassesRoot, "CLSID\\{11111111-0000-0000-0000-000000000000}", RegView::k32, std::nullopt},
      {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + a32, RegView::k32,
       "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + a32},
      {RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", RegView::kDefault,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {RegRoot::kLocalMachine, "software\\Microsoft\\Windows\\CurrentVersion\\Run", RegView::k32,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc", RegView::kDefault,
       "SYSTEM\\ControlSet002\\Services\\EvilSvc"},
      {RegRoot::kClassesRoot, "CLSID\\{11111111-0000-0000-0000-000000000000}", RegView::kDefault,
       "CLSID\\{11111111-0000-0000-0000-000000000000}"},
      {RegRoot::kClassesRoot, "CLSID\\{22222222-0000-0000-0000-000000000000}", RegView::kDefault,
       "CLSID\\{22222222-0000-0000-0000-000000000000}"},
      {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", RegView::kDefault,
       "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {RegRoot::kLocalMachine, "SOFTWARE\\Absent", RegView::kDefault, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reg.NativeKeyPath(c.root, c.path, c.view), c.native) << c.path;

  fs::create_directories(dir / "Program Files/Common Files");
  kvtest::WriteFile(dir / "Program Files/Common Files/x.dll", "x");
  auto& files = system->files();
  // Short parts become the long names, and X.DLL takes the disk's spelling.
  EXPECT_EQ(files.LongPathName("C:\\PROGRA~1\\COMMON~1\\X.DLL"), "C:\\Program Files\\Common Files\\x.dll");
  // The drive letter and the closing backslash stay as given; the parts between them change.
  EXPECT_EQ(files.LongPathName("c:\\users\\BOB\\"), "c:\\Users\\bob\\");
  // Unlike HostPath, which keeps missing parts, this needs the whole path to exist: the long form
  // of an absent name can't be known.
  EXPECT_EQ(files.LongPathName("C:\\PROGRA~1\\absent.dll"), std::nullopt);
}

// ---- paths never leave the system ----

namespace {

// Whether `host` lies below `root` on this machine as it stands: below it
// by name, and the deepest part of it that exists is really there (no link
// on the way leads elsewhere).
bool Beneath(const fs::path& host, const fs::path& root) {
  // Compares names alone, with "..", "." and doubled separators worked out first and no look at
  // the disk.
  const fs::path by_name = host.lexically_normal().lexically_relative(root.lexically_normal());
  std::error_code ec;
  // Follows the links of whatever part of the path exists and keeps the rest by name. The root is
  // made canonical too, as the temporary folder may itself be reached through a link.
  const fs::path real = fs::weakly_canonical(host, ec).lexically_relative(fs::canonical(root, ec));
  // An empty result means that no relative path exists. It has to be tested before begin() is
  // read, since an empty path has no first part. A first part of ".." means the path climbs out.
  return !by_name.empty() && *by_name.begin() != ".." && !real.empty() && *real.begin() != "..";
}

}  // namespace

// A Windows volume and a Wine prefix side by side, a file outside both,
// and every way a path named by the registry could lead to it: ".." past
// the drive's root, an absolute link, a relative link climbing out, Wine
// drives that lead outside the prefix. Each resolves inside its system as
// Windows would resolve it, or nowhere; deleting it never touches the file
// outside.
TEST(OfflinePaths, NoPathLeavesTheSystem) {
  kvtest::TempDir dir;
  const fs::path vol = dir / "vol", wine = dir / "wine", out = dir / "out";
  kvtest::WriteWindowsVolume(vol);
  kvtest::WriteWinePrefix(wine);
  fs::create_directories(out);
  kvtest::WriteFile(out / "victim.exe", "outside");
  // Needed by the case that enters through PROGRA~1 before climbing: the short name resolves only
  // if the folder exists.
  fs::create_directories(vol / "Program Files");
  for (const fs::path& drive : {vol, wine / "drive_c"}) fs::create_directory_symlink(out, drive / "evil");
  fs::create_directory_symlink("../out", vol / "up");
  // Four steps up from Windows, which lies one level below the volume's root. The surplus steps
  // must stop at that root, which gives vol/out.
  fs::create_directory_symlink("../../../../out", vol / "Windows/deep");
  // Points to itself, so following it has to end by giving up, with no result, instead of running
  // on.
  fs::create_symlink("loop", vol / "loop");
  fs::create_directory_symlink("Windows", vol / "inside");   // a link that stays on the volume
  fs::create_directory_symlink("/Windows", vol / "rooted");  // absolute: from the volume's root
  fs::create_directory_symlink("../../out", wine / "drive_c/up");
  fs::create_directory_symlink("/", wine / "dosdevices/z:");
  // E: leads to a folder inside the prefix, so it can be used without being named. Its root is
  // drive_c/windows, and ".." on E: stops there, not at drive_c.
  fs::create_directory_symlink("../drive_c/windows", wine / "dosdevices/e:");
  fs::create_directory_symlink("../../out", wine / "dosdevices/f:");
  std::string error;
  const auto volume = pf::OpenOfflineWindows(vol, "", error);
  ASSERT_TRUE(volume) << error;
  const auto prefix = pf::OpenOfflineWindows(wine, "", error);
  ASSERT_TRUE(prefix) << error;

  // "@" stands for the outside folder's own path, which an absolute link
  // names and which resolves below the drive's root.
  const std::string at = out.relative_path().string();
  std::string z = "Z:";
  // Spells the outside file as a path on Z:, part by part: /tmp/t/out/victim.exe becomes
  // Z:\tmp\t\out\victim.exe. The leading "/" is a part of its own and adds nothing.
  for (const auto& part : out / "victim.exe") z += part == "/" ? "" : "\\" + part.string();
  struct Case {
    const pf::InspectedSystem* system;
    std::string path;
    std::optional<std::string> found;  // below dir; nullopt: nowhere
  };
  // C:\evil\victim.exe with out at /tmp/t/out: the link's absolute target is taken from the
  // volume's root, giving vol/tmp/t/out/victim.exe. Paths of the host are accepted too if they lie
  // in the system's folder, and their links are resolved the same way; vol/../out lies outside and
  // gives nothing.
  const Case cases[] = {
      {volume.get(), "C:\\..\\out\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "c:\\Windows\\..\\..\\..\\out\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "\\..\\out\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "C:\\PROGRA~1\\..\\..\\out\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "C:\\evil\\victim.exe", "vol/@/victim.exe"},
      {volume.get(), "C:\\EVIL\\victim.exe", "vol/@/victim.exe"},
      {volume.get(), "C:\\up\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "C:\\Windows\\deep\\victim.exe", "vol/out/victim.exe"},
      {volume.get(), "C:\\loop\\victim.exe", std::nullopt},
      {volume.get(), "C:\\inside\\System32\\config\\SOFTWARE", "vol/Windows/System32/config/SOFTWARE"},
      {volume.get(), "C:\\rooted\\System32\\config\\SOFTWARE", "vol/Windows/System32/config/SOFTWARE"},
      {volume.get(), (vol / "evil/victim.exe").string(), "vol/@/victim.exe"},
      {volume.get(), (vol / "../out/victim.exe").string(), std::nullopt},
      {volume.get(), (out / "victim.exe").string(), std::nullopt},
      {prefix.get(), "C:\\..\\..\\out\\victim.exe", "wine/drive_c/out/victim.exe"},
      {prefix.get(), "C:\\evil\\victim.exe", "wine/drive_c/@/victim.exe"},
      {prefix.get(), "C:\\up\\victim.exe", "wine/drive_c/out/victim.exe"},
      {prefix.get(), "E:\\..\\..\\out\\victim.exe", "wine/drive_c/windows/out/victim.exe"},
      {prefix.get(), "D:\\old.exe", std::nullopt},
      {prefix.get(), "F:\\victim.exe", std::nullopt},
      {prefix.get(), z, std::nullopt},
      {prefix.get(), (wine / "drive_c/evil/victim.exe").string(), "wine/drive_c/@/victim.exe"},
      {prefix.get(), (wine / "dosdevices/z:/tmp").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = c.system->files().HostPath(c.path);
    if (!c.found) {
      EXPECT_EQ(host, std::nullopt) << c.path;
      continue;
    }
    std::string want = *c.found;
    // Puts the outside folder's path, without its leading slash, in place of the marker; it isn't
    // known until the temporary folder has been made.
    if (const size_t a = want.find('@'); a != std::string::npos) want.replace(a, 1, at);
    EXPECT_EQ(host, dir.path() / want) << c.path;
    if (host) {
      const fs::path system_root = c.system == volume.get() ? vol : wine;
      // A second check that doesn't lean on the table: even an expected path written wrongly there
      // would fail here if it led out of the system.
      EXPECT_TRUE(Beneath(*host, system_root)) << c.path << " -> " << *host;
    }
  }
  // Deleting by any of them leaves the file outside alone.
  for (const auto& c : cases) (void)const_cast<pf::InspectedSystem*>(c.system)->files().DeleteNow(c.path);
  // The file's text is compared, so a file emptied or overwritten would be noticed as well as a
  // deleted one.
  EXPECT_EQ(kvtest::ReadFile(out / "victim.exe"), "outside");
  // The volume's own lookups stay inside too.
  EXPECT_EQ(pf::ResolveCaseInsensitive(vol, "..\\out\\victim.exe"), std::nullopt);
  // HostPath returns a path for this same link, with its missing parts kept. This lookup wants
  // something that exists, and below the volume's root nothing does.
  EXPECT_EQ(pf::ResolveCaseInsensitive(vol, "evil\\victim.exe"), std::nullopt);
  // A link that stays on the volume is followed, and the result is the target's own path,
  // Windows/System32, not one that runs through the link.
  EXPECT_EQ(pf::ResolveCaseInsensitive(vol, "INSIDE\\system32"), vol / "Windows/System32");
}
