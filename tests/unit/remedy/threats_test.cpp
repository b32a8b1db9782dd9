// Threats: how each kind shows itself, native key paths and long file
// names taken from the inspected system, the quarantine records each kind
// yields, and the storage's duplicate and merge rules.
#include "remedy/threats.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/offline/offline_windows.h"
#include "remedy/threat_storage.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace fs = std::filesystem;
namespace pf = kv::platform;
using namespace kv;
using pf::RegRoot;

namespace {

// Shared by the ActiveX, BHO and Winsock findings below. The ActiveX case expects this same text
// back after "GUID:", so the two spellings have to be changed together.
const TGUID kGuid = *TGUID::FromString("{0A0B0C0D-1111-2222-3333-444455556666}");

class ThreatsTest : public ::testing::Test {
 protected:
  // The volume and the extra DLL are written before the system is opened on them. The fatal
  // assertion makes gtest skip the test body when opening fails, so the tests can use system
  // without a null check.
  void SetUp() override {
    kvtest::WriteWindowsVolume(dir.path());
    fs::create_directories(dir / "Program Files/Common Files");
    // Stored in lower case on purpose: the short name test asks for X.DLL and expects this
    // spelling back.
    kvtest::WriteFile(dir / "Program Files/Common Files/x.dll", "x");
    std::string error;
    system = pf::OpenOfflineWindows(dir.path(), "", error);
    ASSERT_TRUE(system) << error;
  }
  // A borrowed pointer into system, usable only after SetUp and while the fixture lives. Findings
  // that are given it can look up native key paths; those built without it keep the path they were
  // passed.
  const pf::Registry* reg() { return &system->registry(); }
  // Declared before system, so it is destroyed after it: the opened system is gone before its
  // directory is.
  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
};

}  // namespace

TEST_F(ThreatsTest, EachKindShowsItself) {
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // One finding with the texts it has to show; an empty string means that the finding shows no
  // such path.
  struct Case {
    std::unique_ptr<TThreatBaseItem> threat;
    std::string value, file_path, reg_path;
    TThreatCategory category;
  };
  // Filled by push_back because Case holds a unique_ptr and cannot be copied, which a braced list
  // of cases would need.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<TThreatFileItem>("C:\\x\\a.exe", "Trojan.Win32.A", 5), "C:\\x\\a.exe", "C:\\x\\a.exe", "",
                   TThreatCategory::tcFile});
  cases.push_back({std::make_unique<TThreatFolderItem>("C:\\x", "Trojan.Win32.A", 5), "C:\\x", "C:\\x", "",
                   TThreatCategory::tcFolder});
  // The process number, not the image path, is the value shown; the path appears only as the file
  // path.
  cases.push_back({std::make_unique<TThreatMemoryItem>(4242, "C:\\x\\a.exe", "T", 5), "PID:4242", "C:\\x\\a.exe", "",
                   TThreatCategory::tcMemory});
  cases.push_back({std::make_unique<TThreatLSPItem>(kGuid, "C:\\w\\lsp.dll", "T", 5), "C:\\w\\lsp.dll", "C:\\w\\lsp.dll", "",
                   TThreatCategory::tcFile});  // a Winsock provider is shown as a file
  // The 32-bit view's key is shown where it really is.
  const std::string machine_run = "Microsoft\\Windows\\CurrentVersion\\Run";
  // Passed as SOFTWARE\Microsoft\... with the 32-bit flag and expected as
  // SOFTWARE\Wow6432Node\Microsoft\..., both as the value and as the registry path.
  cases.push_back({std::make_unique<TThreatRegKeyItem>(kKeyWow64_32Key, RegRoot::kLocalMachine, "SOFTWARE\\" + machine_run, "T",
                                                       3, reg()),
                   "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\" + machine_run, "",
                   "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\" + machine_run, TThreatCategory::tcRegKey});
  // The value shown is the key alone, while the registry path adds a colon and the value name. An
  // empty name stands for the key's default value and is written "(Default)".
  cases.push_back({std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, run, "", "T", 3, reg()),
                   "HKEY_CURRENT_USER\\" + run, "", "HKEY_CURRENT_USER\\" + run + ":(Default)", TThreatCategory::tcRegName});
  // Built without a registry, so the key is shown just as given.
  cases.push_back({std::make_unique<TThreatRegValueItem<int32_t>>(0, RegRoot::kCurrentUser, "Software\\P", "NoRun", 0, "Hack", 3),
                   "HKEY_CURRENT_USER\\Software\\P", "", "HKEY_CURRENT_USER\\Software\\P:NoRun", TThreatCategory::tcRegName});
  // Shown by its GUID, although it has both a file and a key; those two appear in their own
  // columns.
  cases.push_back({std::make_unique<TThreatActiveXItem>(0, RegRoot::kClassesRoot, "CLSID\\{0A0B0C0D-1111-2222-3333-444455556666}",
                                                        "C:\\w\\ax.dll", kGuid, "T", 5),
                   "GUID:{0A0B0C0D-1111-2222-3333-444455556666}", "C:\\w\\ax.dll",
                   "HKEY_CLASSES_ROOT\\CLSID\\{0A0B0C0D-1111-2222-3333-444455556666}", TThreatCategory::tcActiveX});
  // CurrentControlSet is a link, so the finding is expected under the numbered set it leads to on
  // the test volume, ControlSet002.
  cases.push_back({std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EvilSvc",
                                                        "C:\\Windows\\evil.exe", "EvilSvc", "T", 5, reg()),
                   "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EvilSvc", "C:\\Windows\\evil.exe",
                   "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EvilSvc", TThreatCategory::tcService});
  // The expected value is added to the later messages to tell which case failed, since the loop
  // reports the same source line for each.
  for (const auto& c : cases) {
    EXPECT_EQ(c.threat->DisplayValue(), c.value);
    EXPECT_EQ(c.threat->DisplayFilePath(), c.file_path) << c.value;
    EXPECT_EQ(c.threat->DisplayRegPath(), c.reg_path) << c.value;
    EXPECT_EQ(c.threat->Category(), c.category) << c.value;
    EXPECT_FALSE(c.threat->Fixed);
  }
  // Checked apart from the table, for its category only. It takes two keys, the object's own and
  // the one that registers it as a BHO, each with its own root.
  EXPECT_EQ(TThreatBHOItem(0, RegRoot::kClassesRoot, "CLSID\\{X}", "b.dll", RegRoot::kLocalMachine, "BHO\\{X}", kGuid, "T", 5)
                .Category(),
            TThreatCategory::tcBHO);
  // 9 is above the range and is brought down to 5.
  EXPECT_EQ(TThreatFileItem("a", "T", 9).LevelDanger, 5);  // levels are 1..5
  EXPECT_EQ(TThreatFileItem("a", "T", 1).FileInfo(), "{}");
  EXPECT_EQ(RootKeyToString(static_cast<RegRoot>(0x80000005)), "HKEY_CURRENT_CONFIG");
  // A number that is no known root yields a fixed text instead of failing.
  EXPECT_EQ(RootKeyToString(static_cast<RegRoot>(7)), "UNKNOWN");
  // A key the system does not have is known by the path it was found under.
  EXPECT_EQ(TThreatRegKeyItem(0, RegRoot::kLocalMachine, "SOFTWARE\\Gone", "T", 3, reg()).RegKeyWithoutRedirect,
            "SOFTWARE\\Gone");
}

TEST_F(ThreatsTest, ShortNamesAreWrittenOutWhenEveryPartIsFound) {
  const auto* files = &system->files();
  // Each part is replaced by the name on the volume: PROGRA~1 becomes Program Files, COMMON~1
  // becomes Common Files, and X.DLL, which is no alias, still takes its stored lower case.
  EXPECT_EQ(TThreatFileItem("C:\\PROGRA~1\\COMMON~1\\X.DLL", "T", 5, files).FileName,
            "C:\\Program Files\\Common Files\\x.dll");
  // The first two parts could be resolved here, yet the result is not half expanded: it is the
  // whole new path or the whole old one.
  EXPECT_EQ(TThreatFileItem("C:\\PROGRA~1\\COMMON~1\\GONE.DLL", "T", 5, files).FileName,
            "C:\\PROGRA~1\\COMMON~1\\GONE.DLL");  // one part missing: as passed
  EXPECT_EQ(TThreatFolderItem("C:\\PROGRA~1", "T", 5, files).Path, "C:\\Program Files");
  EXPECT_EQ(TThreatFileItem("~\\a.exe", "T", 5, files).FileName, "~\\a.exe");  // "~" first: not an alias
}

TEST_F(ThreatsTest, QuarantineRecordsOfEachKind) {
  // Collects the records of one finding into a fresh list, so each check starts from empty and
  // sees nothing of the finding before it.
  auto records = [](const TThreatBaseItem& t) {
    QuarantineItemList list;
    t.GetQuarantineItemList(list, nullptr);
    return list;
  };
  TThreatBHOItem bho(0, RegRoot::kClassesRoot, "CLSID\\{X}", "C:\\w\\bho.dll", RegRoot::kLocalMachine,
                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\{X}", kGuid,
                     "Adware.BHO", 5);
  // A second key on the same finding; it must yield a record of its own, which is the one at index
  // 2 below.
  bho.AddRegKey(kKeyWow64_32Key, RegRoot::kClassesRoot, "Wow6432Node\\CLSID\\{X}", "Adware.BHO", 5);
  auto list = records(bho);
  ASSERT_EQ(list.size(), 4u);  // file, key, key, BHO key
  EXPECT_EQ(list[0]->Category, TThreatCategory::tcFile);
  EXPECT_EQ(list[0]->Value, "C:\\w\\bho.dll");
  EXPECT_EQ(list[0]->Vendor, "Adware.BHO");
  // Category says what the record itself holds, here a file; ThreatCategory says what kind of
  // finding it came from, so the file of a BHO stays marked as part of the BHO.
  EXPECT_EQ(list[0]->ThreatCategory, TThreatCategory::tcBHO);
  EXPECT_EQ(list[2]->Category, TThreatCategory::tcRegKey);
  const auto* key = dynamic_cast<const TQuarantineRegKeyItem*>(list[2].get());
  ASSERT_TRUE(key);
  // The access flag and root are kept beside the path, so the record still tells which registry
  // view the key was found in.
  EXPECT_EQ(key->Access, kKeyWow64_32Key);
  EXPECT_EQ(key->RootKey, RegRoot::kClassesRoot);
  EXPECT_EQ(key->GetDisplayValue(), "HKEY_CLASSES_ROOT\\Wow6432Node\\CLSID\\{X}");
  EXPECT_NE(list[0]->ID, list[1]->ID);
  EXPECT_TRUE(list[0]->DetectID.IsZero());
  // The time differs on each run, so only a lower bound is checked, enough to show that the field
  // was filled in.
  EXPECT_GT(list[0]->DateTime, 40000.0);

  TThreatRegNameItem value(0, RegRoot::kCurrentUser, "Software\\Run", "Evil", "T", 5);
  // Replaces the earlier records, so key, which points into the old list, must not be used from
  // here on.
  list = records(value);
  ASSERT_EQ(list.size(), 1u);
  const auto* name = dynamic_cast<const TQuarantineRegNameItem*>(list[0].get());
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Category, TThreatCategory::tcRegName);
  EXPECT_EQ(name->ThreatCategory, TThreatCategory::tcRegName);
  // Value holds the bare key path; the root and the value name are kept apart and joined only for
  // display.
  EXPECT_EQ(name->Value, "Software\\Run");
  EXPECT_EQ(name->GetDisplayValue(), "HKEY_CURRENT_USER\\Software\\Run:Evil");

  TThreatServiceItem svc(0, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\S", "C:\\s.exe", "S", "T", 5);
  list = records(svc);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->ThreatCategory, TThreatCategory::tcService);
  EXPECT_EQ(records(TThreatActiveXItem(0, RegRoot::kClassesRoot, "CLSID\\{X}", "a.dll", kGuid, "T", 5))[0]->ThreatCategory,
            TThreatCategory::tcActiveX);
  // Nothing backs up a process, a folder or a damaged setting.
  EXPECT_TRUE(records(TThreatMemoryItem(1, "C:\\a.exe", "T", 5)).empty());
  EXPECT_TRUE(records(TThreatFolderItem("C:\\x", "T", 5)).empty());
  EXPECT_TRUE(records(TThreatRegValueItem<std::string>(0, RegRoot::kCurrentUser, "K", "N", "good", "T", 3)).empty());
  // Recorded as a file, in line with the category a Winsock finding reports in the first test.
  EXPECT_EQ(records(TThreatLSPItem(kGuid, "C:\\lsp.dll", "T", 5))[0]->ThreatCategory, TThreatCategory::tcFile);
}

TEST(ThreatStorage, DuplicatesAndMerges) {
  // A minimal view that remembers the controller handed to it and ignores log lines. It is
  // declared before the storage and so outlives it.
  struct View : IThreatStorageView {
    void ThreatStorageRegisterController(TThreatStorageController* c) override { controller = c; }
    void ThreatStorageLog(double, const std::string&) override {}
    TThreatStorageController* controller = nullptr;
  } view;
  TThreatStorageController storage(&view);
  // Nothing but the constructor has run yet, so registration happens there.
  EXPECT_EQ(view.controller, &storage);

  storage.Add(std::make_unique<TThreatFileItem>("C:\\A\\x.exe", "T", 5));
  storage.Add(std::make_unique<TThreatFileItem>("c:\\a\\X.EXE", "T", 5));     // the same file
  storage.Add(std::make_unique<TThreatMemoryItem>(7, "C:\\A\\x.exe", "T", 5));  // a process of that file: its own
  storage.Add(std::make_unique<TThreatMemoryItem>(7, "C:\\A\\y.exe", "T", 5));  // the same process
  // Four additions leave two items: the paths differ only in case, and the second process has
  // another path but the same number 7, which is what decides.
  EXPECT_EQ(storage.GetCount(), 2u);
  // A file finding whose path is a process's is still added: only file items compare.
  TThreatStorageController s2(nullptr);
  s2.Add(std::make_unique<TThreatMemoryItem>(7, "C:\\A\\x.exe", "T", 5));
  s2.Add(std::make_unique<TThreatFileItem>("C:\\A\\x.exe", "T", 5));
  EXPECT_EQ(s2.GetCount(), 2u);

  // ActiveX: a second finding with another key joins the first; a third
  // with a key already there changes nothing.
  auto ax = [](const std::string& key) {
    return std::make_unique<TThreatActiveXItem>(0, RegRoot::kClassesRoot, key, "C:\\w\\ax.dll", kGuid, "T", 5);
  };
  storage.Add(ax("CLSID\\{1}"));
  storage.Add(ax("CLSID\\{1}\\InprocServer32"));
  storage.Add(ax("CLSID\\{1}\\InprocServer32"));
  EXPECT_EQ(storage.GetCount(), 3u);
  // Index 2 follows the file and the process. The pointer stays good through later additions
  // because the list holds items by pointer, and merges change this item in place, which the later
  // key counts rely on.
  const auto* stored = dynamic_cast<const TThreatActiveXItem*>(storage.GetList()[2].get());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetRegKeyCount(), 2u);
  // Native paths compare with case: another spelling is another key.
  storage.Add(ax("clsid\\{1}"));
  EXPECT_EQ(stored->GetRegKeyCount(), 3u);

  // BHO: merges both lists; a BHO also matches a stored ActiveX item.
  auto bho = [](const std::string& key, const std::string& bho_key) {
    return std::make_unique<TThreatBHOItem>(0, RegRoot::kClassesRoot, key, "C:\\w\\b.dll", RegRoot::kLocalMachine, bho_key,
                                            kGuid, "T", 5);
  };
  storage.Add(bho("CLSID\\{B}", "BHO\\{B}"));
  storage.Add(bho("CLSID\\{B}\\x", "BHO2\\{B}"));
  EXPECT_EQ(storage.GetCount(), 4u);
  const auto* b = dynamic_cast<const TThreatBHOItem*>(storage.GetList()[3].get());
  ASSERT_TRUE(b);
  // The second finding brought one new key for each list, so both go from 1 to 2 while the item
  // count stays.
  EXPECT_EQ(b->GetRegKeyCount(), 2u);
  EXPECT_EQ(b->GetBHOKeyCount(), 2u);
  storage.Add(std::make_unique<TThreatActiveXItem>(0, RegRoot::kClassesRoot, "CLSID\\{B}\\y", "C:\\w\\b.dll", kGuid, "T",
                                                   5));  // an ActiveX finding of the BHO's object joins it
  EXPECT_EQ(storage.GetCount(), 4u);
  EXPECT_EQ(b->GetRegKeyCount(), 3u);

  // Services: dropped only when a plain key finding has the key.
  const std::string svc_key = "SYSTEM\\CurrentControlSet\\Services\\S";
  auto svc = [&] { return std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, svc_key, "C:\\s.exe", "S", "T", 5); };
  storage.Add(svc());
  storage.Add(svc());
  // Two equal services are both kept, taking the count from 4 to 6.
  EXPECT_EQ(storage.GetCount(), 6u);
  // Spelled in lower case and still found to be the services' key. The key finding itself is
  // added, giving 7, and the service after it is dropped.
  storage.Add(std::make_unique<TThreatRegKeyItem>(0, RegRoot::kLocalMachine, "system\\currentcontrolset\\services\\s", "T", 3));
  storage.Add(svc());
  EXPECT_EQ(storage.GetCount(), 7u);

  // Registry values: key and name, any case.
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software\\Run", "Evil", "T", 3));
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "SOFTWARE\\RUN", "evil", "T", 3));
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software\\Run", "", "T", 3));
  storage.Add(std::make_unique<TThreatFolderItem>("C:\\Dir", "T", 5));
  storage.Add(std::make_unique<TThreatFolderItem>("c:\\dir", "T", 5));
  storage.Add(std::make_unique<TThreatLSPItem>(kGuid, "C:\\lsp.dll", "T", 5));
  storage.Add(std::make_unique<TThreatLSPItem>(TGUID{}, "c:\\LSP.dll", "T", 5));
  // Four of the seven additions are new: the value Evil, the default value of the same key, the
  // folder and the Winsock provider, so 7 becomes 11. The provider's second finding has another
  // GUID, so its file path decides.
  EXPECT_EQ(storage.GetCount(), 11u);
  // Empties the list, so stored and b must not be used after this.
  storage.Clear();
  EXPECT_EQ(storage.GetCount(), 0u);
  storage.Add(std::make_unique<TThreatFolderItem>("C:\\Dir", "T", 5));  // cleared: nothing is repeated
  EXPECT_EQ(storage.GetCount(), 1u);
}

// What a finding is compared by: its own texts, each as a whole. Texts
// that join to the same text, or whose lower case is equal at another
// length, are other objects.
TEST(ThreatStorage, EachTextOfAFindingComparesOnItsOwn) {
  TThreatStorageController storage(nullptr);
  // This and the next finding both give "Software|Run|Evil" when key and name are joined with a
  // bar, so a comparison on joined text would lose one of them.
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software|Run", "Evil", "T", 3));
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software", "Run|Evil", "T", 3));
  storage.Add(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software|3:run", "Evil", "T", 3));
  // In UTF-8 this sign takes three bytes and "k" takes one, so the two names differ in length
  // although their lower case is equal. Both are kept.
  storage.Add(std::make_unique<TThreatFileItem>("C:\\\u212A.exe", "T", 5));  // KELVIN SIGN, whose lower case is "k"
  storage.Add(std::make_unique<TThreatFileItem>("C:\\k.exe", "T", 5));
  storage.Add(std::make_unique<TThreatFileItem>("C:\\\u00C4.exe", "T", 5));
  storage.Add(std::make_unique<TThreatFileItem>("C:\\\u00E4.EXE", "T", 5));  // the same file: Unicode case too
  // Three registry values, the Kelvin name, k.exe and one of the two umlaut names.
  EXPECT_EQ(storage.GetCount(), 6u);
  EXPECT_FALSE(storage.isNewRegName("SOFTWARE|RUN", "evil"));
  // The joined text used as a key with an empty name matches neither of the findings it could be
  // built from.
  EXPECT_TRUE(storage.isNewRegName("Software|Run|Evil", ""));
  EXPECT_FALSE(storage.isNewFile("c:\\K.EXE"));
  EXPECT_TRUE(storage.isNewFolder("c:\\k.exe"));  // another kind
}

TEST(ThreatStorage, FindingsFromManyThreadsAreStoredOnce) {
  TThreatStorageController storage(nullptr);
  std::vector<std::thread> threads;
  // Four threads add the same 200 paths in the same order, 800 additions in all, so they often
  // meet on one path. Looking for a duplicate and storing the item must be one step under the
  // lock, or two threads could both find a path new.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        storage.Add(std::make_unique<TThreatFileItem>("/files/" + std::to_string(i), "T", 5));
    });
  // The threads use storage by reference, so they are joined before the count is read and before
  // storage goes out of scope; destroying a thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(storage.GetCount(), 200u);
}
