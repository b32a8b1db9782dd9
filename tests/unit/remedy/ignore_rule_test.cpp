// The ignore rule: which entry of the ignore list covers which finding, for
// every kind of threat, and the entry a threat adds to the list.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "remedy/ignore_list.h"
#include "remedy/threats.h"
#include "tests/support/test_util.h"

using namespace kv;
using C = TThreatCategory;
using platform::RegRoot;

namespace {

// FromString's result is dereferenced unchecked, so the literal has to stay a well-formed GUID.
// Provider, ActiveX and Bho share it, and no expected value in the tables depends on it: they turn
// on paths and keys.
const TGUID kGuid = *TGUID::FromString("{0A0B0C0D-1111-2222-3333-444455556666}");
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using MakeThreat = std::function<std::unique_ptr<TThreatBaseItem>()>;

// Args are taken by value and deduced from the call, so callers spell out std::string("T") or
// uint32_t{42} to fix the type that is kept and later handed to T's constructor.
template <typename T, typename... Args>
MakeThreat Make(Args... args) {
  // The copying capture keeps the arguments alive after Make returns, which lets a table hold the
  // factory and run it later. Each call builds a new threat, returned as a pointer to the base
  // type.
  return [=] { return std::unique_ptr<TThreatBaseItem>(std::make_unique<T>(args...)); };
}

MakeThreat File(const std::string& path) { return Make<TThreatFileItem>(path, std::string("T"), 5); }
MakeThreat Folder(const std::string& path) { return Make<TThreatFolderItem>(path, std::string("T"), 5); }
MakeThreat Process(const std::string& path) { return Make<TThreatMemoryItem>(uint32_t{42}, path, std::string("T"), 5); }
MakeThreat Provider(const std::string& path) { return Make<TThreatLSPItem>(kGuid, path, std::string("T"), 5); }
// The root and the key path go in separately, whereas a list entry holds one string with the
// root's name in front. Key(kLocalMachine, "Software\\Evil") thus corresponds to the entry
// HKEY_LOCAL_MACHINE\Software\Evil.
MakeThreat Key(RegRoot root, const std::string& key) { return Make<TThreatRegKeyItem>(0u, root, key, std::string("T"), 3); }
// An empty name stands for the key's default value.
MakeThreat Value(RegRoot root, const std::string& key, const std::string& name) {
  return Make<TThreatRegNameItem>(0u, root, key, name, std::string("T"), 3);
}
// Takes the same place in the list as Value does: both tables expect a tcRegName entry with the
// key and the name. The int32_t{0} is needed by the constructor only and appears in no expected
// entry.
MakeThreat Setting(RegRoot root, const std::string& key, const std::string& name) {
  return Make<TThreatRegValueItem<int32_t>>(0u, root, key, name, int32_t{0}, std::string("T"), 3);
}
// The root is fixed, so a key entry meant to cover this threat has to begin with
// HKEY_CLASSES_ROOT.
MakeThreat ActiveX(const std::string& key, const std::string& file) {
  return Make<TThreatActiveXItem>(0u, RegRoot::kClassesRoot, key, file, kGuid, std::string("T"), 5);
}
// A BHO with a second class key (`more_key`, "" for none): only the first
// keys of its lists count for the ignore list.
MakeThreat Bho(const std::string& key, const std::string& bho_key, const std::string& file, const std::string& more_key = "") {
  // Written out instead of using Make because a further key may have to be added after
  // construction. The strings are captured by copy, as the parameters are gone when the factory
  // runs.
  return [=] {
    // The class key lies below HKEY_CLASSES_ROOT and the BHO key below HKEY_LOCAL_MACHINE, so key
    // entries for the two need different root names.
    auto bho = std::make_unique<TThreatBHOItem>(0u, RegRoot::kClassesRoot, key, file, RegRoot::kLocalMachine, bho_key, kGuid,
                                                "T", 5);
    if (!more_key.empty()) bho->AddRegKey(0, RegRoot::kClassesRoot, more_key, "T", 5);
    // A unique_ptr cannot be copied, so the move hands the finished object over to the base
    // pointer.
    return std::unique_ptr<TThreatBaseItem>(std::move(bho));
  };
}
MakeThreat Service(const std::string& key, const std::string& file) {
  return Make<TThreatServiceItem>(0u, RegRoot::kLocalMachine, key, file, std::string("S"), std::string("T"), 5);
}

}  // namespace

// One entry, one finding: covered or not.
TEST(IgnoreRule, WhichEntryCoversWhichFinding) {
  struct Case {
    const char* what;
    C category;
    // The name is filled in for tcRegName rows only; the other categories pass "".
    std::string value, name;  // the entry, as AddEntry takes it
    MakeThreat threat;
    bool ignored;
  };
  const std::string bho_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\{B}";
  // Rows expecting false are near misses that fix the limits of a rule. Folder C:\Tools must not
  // reach C:\ToolsX\a.exe, though the text starts alike. Windows paths match in any letter case,
  // Linux paths only in their own. A key entry takes in values of its subkeys but not those
  // directly in it: HKEY_CURRENT_USER\Software covers Evil in the Run key, while an entry for the
  // Run key itself does not.
  const Case cases[] = {
      {"the file itself", C::tcFile, "C:\\Tools\\a.exe", "", File("c:\\TOOLS\\A.EXE"), true},
      {"the file by another spelling", C::tcFile, "C:\\Tools\\a.exe", "", File("C:/tools/sub/../a.exe"), true},
      {"another file", C::tcFile, "C:\\Tools\\a.exe", "", File("C:\\Tools\\b.exe"), false},
      {"a process of the file", C::tcFile, "C:\\Tools\\a.exe", "", Process("C:\\tools\\a.exe"), true},
      {"a Winsock provider's file", C::tcFile, "C:\\W\\lsp.dll", "", Provider("c:\\w\\LSP.DLL"), true},
      {"an ActiveX object's file", C::tcFile, "C:\\W\\ax.dll", "", ActiveX("CLSID\\{A}", "C:\\W\\ax.dll"), true},
      {"a BHO's file", C::tcFile, "C:\\W\\b.dll", "", Bho("CLSID\\{B}", bho_key, "C:\\W\\b.dll"), true},
      {"a service's file", C::tcFile, "C:\\Windows\\evil.exe", "",
       Service("SYSTEM\\CurrentControlSet\\Services\\Evil", "C:\\Windows\\evil.exe"), true},
      {"a file entry covers no folder", C::tcFile, "C:\\Tools", "", Folder("C:\\Tools"), false},
      {"a file in the folder", C::tcFolder, "C:\\Tools", "", File("C:\\Tools\\a.exe"), true},
      {"a file deeper in the folder", C::tcFolder, "C:\\Tools", "", File("c:\\tools\\x\\y\\a.exe"), true},
      {"the folder itself", C::tcFolder, "C:\\Tools", "", Folder("C:\\TOOLS\\"), true},
      {"a folder in it", C::tcFolder, "C:\\Tools", "", Folder("C:\\Tools\\Sub"), true},
      {"a process whose file is in it", C::tcFolder, "C:\\Tools", "", Process("C:\\Tools\\a.exe"), true},
      {"a folder whose name only starts alike", C::tcFolder, "C:\\Tools", "", File("C:\\ToolsX\\a.exe"), false},
      {"a Linux file in the folder", C::tcFolder, "/opt/kv-ignore-rule", "", File("/opt/kv-ignore-rule/x/a.so"), true},
      {"a Linux file in another case", C::tcFolder, "/opt/kv-ignore-rule", "", File("/opt/KV-IGNORE-RULE/a.so"), false},
      {"the key itself", C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", "",
       Key(RegRoot::kLocalMachine, "SOFTWARE\\EVIL"), true},
      {"a key found with a leading delimiter", C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", "",
       Key(RegRoot::kLocalMachine, "\\Software\\Evil"), true},
      {"a subkey", C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", "", Key(RegRoot::kLocalMachine, "Software\\Evil\\Sub"),
       true},
      {"the key below another root", C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", "",
       Key(RegRoot::kCurrentUser, "Software\\Evil"), false},
      {"a value in a subkey", C::tcRegKey, "HKEY_CURRENT_USER\\Software", "", Value(RegRoot::kCurrentUser, kRun, "Evil"),
       true},
      {"a value directly in the key", C::tcRegKey, "HKEY_CURRENT_USER\\" + kRun, "", Value(RegRoot::kCurrentUser, kRun, "Evil"),
       false},
      {"an ActiveX object's first key", C::tcRegKey, "HKEY_CLASSES_ROOT\\CLSID\\{A}", "",
       ActiveX("CLSID\\{A}\\InprocServer32", "C:\\W\\ax.dll"), true},
      {"a BHO's first BHO key", C::tcRegKey, "HKEY_LOCAL_MACHINE\\" + bho_key, "", Bho("CLSID\\{B}", bho_key, "C:\\W\\b.dll"),
       true},
      {"a BHO's first class key", C::tcRegKey, "HKEY_CLASSES_ROOT\\CLSID\\{B}", "",
       Bho("CLSID\\{B}", bho_key, "C:\\W\\b.dll"), true},
      {"a BHO's second class key does not count", C::tcRegKey, "HKEY_CLASSES_ROOT\\Wow6432Node\\CLSID\\{B}", "",
       Bho("CLSID\\{B}", bho_key, "C:\\W\\b.dll", "Wow6432Node\\CLSID\\{B}"), false},
      {"a service's key", C::tcRegKey, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil", "",
       Service("SYSTEM\\CurrentControlSet\\Services\\Evil", "C:\\Windows\\evil.exe"), true},
      {"the value itself", C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, "Evil", Value(RegRoot::kCurrentUser, kRun, "EVIL"),
       true},
      {"a damaged setting of that name", C::tcRegName, "HKEY_CURRENT_USER\\Software\\P", "NoRun",
       Setting(RegRoot::kCurrentUser, "software\\p", "NoRun"), true},
      {"another value of the key", C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, "Evil", Value(RegRoot::kCurrentUser, kRun, "Good"),
       false},
      {"the default value is not a named one", C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, "Evil",
       Value(RegRoot::kCurrentUser, kRun, ""), false},
      {"a value entry covers no key", C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, "Evil",
       Key(RegRoot::kCurrentUser, kRun + "\\Evil"), false},
  };
  kvtest::TempDir dir;
  // Numbers the list files, exclusions0.dat, exclusions1.dat and so on, so that no row can pick up
  // an entry from the row before it.
  int n = 0;
  for (const auto& c : cases) {
    TIgnoreListController list(nullptr, dir / ("exclusions" + std::to_string(n++) + ".dat"));
    // Fatal on failure, because with no entry in the list the rows expecting false would pass
    // without testing anything.
    ASSERT_TRUE(list.AddEntry(c.category, c.value, c.name)) << c.what;
    IgnorePathForm paths;
    // The threat is built here and lives until the call is done. A mismatch is reported with the
    // row's text and the remaining rows still run.
    EXPECT_EQ(IsThreatIgnored(list.GetList(), paths, *c.threat()), c.ignored) << c.what;
  }
}

// What Add stores for each kind of threat, and that the threat is then
// ignored when it is found again.
TEST(IgnoreRule, AThreatAddedToTheListIsIgnoredWhenFoundAgain) {
  struct Case {
    const char* what;
    MakeThreat threat;
    C category;
    // The stored form differs from the finding: Windows paths are lower-cased and a folder gains a
    // closing backslash. A key gets its root's name in front and a closing backslash, loses a
    // leading one and keeps its letter case. A value's key has no closing backslash.
    std::string value, name;  // the entry stored
  };
  // Threats that have a file are stored by that file alone, even when they also carry registry
  // keys: the ActiveX object with CLSID\{A} and C:\W\ax.dll becomes the tcFile entry c:\w\ax.dll.
  const Case cases[] = {
      {"a file", File("C:\\Tools\\A.exe"), C::tcFile, "c:\\tools\\a.exe", ""},
      {"a process", Process("C:\\Tools\\a.exe"), C::tcFile, "c:\\tools\\a.exe", ""},
      {"a Winsock provider", Provider("C:\\W\\lsp.dll"), C::tcFile, "c:\\w\\lsp.dll", ""},
      {"an ActiveX object", ActiveX("CLSID\\{A}", "C:\\W\\ax.dll"), C::tcFile, "c:\\w\\ax.dll", ""},
      {"a BHO", Bho("CLSID\\{B}", "BHO\\{B}", "C:\\W\\b.dll"), C::tcFile, "c:\\w\\b.dll", ""},
      {"a service", Service("SYSTEM\\Services\\Evil", "C:\\evil.exe"), C::tcFile, "c:\\evil.exe", ""},
      {"a folder", Folder("C:\\Tools"), C::tcFolder, "c:\\tools\\", ""},
      {"a key", Key(RegRoot::kLocalMachine, "Software\\Evil"), C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil\\", ""},
      {"a key with a leading delimiter", Key(RegRoot::kLocalMachine, "\\Software\\Evil"), C::tcRegKey,
       "HKEY_LOCAL_MACHINE\\Software\\Evil\\", ""},
      {"a value", Value(RegRoot::kCurrentUser, kRun, "Evil"), C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, "Evil"},
      {"the default value", Value(RegRoot::kCurrentUser, kRun, ""), C::tcRegName, "HKEY_CURRENT_USER\\" + kRun, ""},
      {"a damaged setting", Setting(RegRoot::kCurrentUser, "Software\\P", "NoRun"), C::tcRegName,
       "HKEY_CURRENT_USER\\Software\\P", "NoRun"},
  };
  kvtest::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    TIgnoreListController list(nullptr, dir / ("exclusions" + std::to_string(n++) + ".dat"));
    // One object serves the whole row, so the checks before and after Add ask about the very same
    // finding.
    const auto threat = c.threat();
    IgnorePathForm paths;
    EXPECT_FALSE(IsThreatIgnored(list.GetList(), paths, *threat)) << c.what;  // an empty list covers nothing
    ASSERT_TRUE(list.Add(*threat)) << c.what;
    EXPECT_FALSE(list.Add(*threat)) << c.what;  // once
    // Shows that the refused second Add left no duplicate behind, and has to be fatal because the
    // next lines read element 0.
    ASSERT_EQ(list.Count(), 1u) << c.what;
    EXPECT_EQ(list.GetList()[0].Category(), c.category) << c.what;
    EXPECT_EQ(list.GetList()[0].Value(), c.value) << c.what;
    EXPECT_EQ(list.GetList()[0].ValueEx(), c.name) << c.what;
    // Closes the round trip: the stored form has to match the finding as it was spelled, such as
    // c:\tools\a.exe against C:\Tools\A.exe. Since the same question gave false before Add, the
    // entry is what makes it true.
    EXPECT_TRUE(IsThreatIgnored(list.GetList(), paths, *threat)) << c.what;
  }
}
