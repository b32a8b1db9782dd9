// The system scanners on an offline Windows installation built by the test
// (infected targets hold the EICAR text, which the bundled database knows;
// clean neighbours beside them), the command-line helpers they use, and the
// memory scanner on this machine's processes. Then the whole road: scan,
// clean, the hives and the volume changed exactly so, restore, as before.
#include "scan/system_scanners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "engine/api/core.h"
#include "platform/command_line.h"
#include "platform/offline/offline_windows.h"
#include "remedy/quarantine.h"
#include "remedy/threat_storage.h"
#include "remedy/threat_removal.h"
#include "scan/scanner_controller.h"
#include "scan/virus_checker.h"
#include "tests/support/removal_support.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

using namespace kv;
namespace fs = std::filesystem;
namespace pf = kv::platform;
using pf::RegRoot;

namespace {

// A path below a root, without the root's name, so the same text serves the user's and the
// machine's hive.
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kBhoGuid = "{33333333-0000-0000-0000-000000000000}";
const std::string kAxGuid = "{44444444-0000-0000-0000-000000000000}";
// The class served by ole32.dll. Its file is infected like the others, so its absence from the
// findings shows that the scanner leaves it out.
const std::string kOleGuid = "{55555555-0000-0000-0000-000000000000}";
// 32-bit classes: a helper where 64-bit Windows keeps them, a server as
// 32-bit programs name the machine's classes, one in the user's classes.
const std::string kBho32Guid = "{77777777-0000-0000-0000-000000000000}";
const std::string kAx32Guid = "{88888888-0000-0000-0000-000000000000}";
const std::string kUserAx32Guid = "{99999999-0000-0000-0000-000000000000}";
const std::string kBhoKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
// Written through CurrentControlSet, but the findings name ControlSet002: the volume's registry
// resolves the link to the control set it has as current.
const std::string kServices = "SYSTEM\\CurrentControlSet\\Services";

// Each test gets a fresh Windows volume with infected and clean files and the registry entries
// that lead to them. A test builds a scanner on the system, passes it to Run and compares the
// lines that come back. Changes made to the volume are checked after Open() has read it again.
class SystemScannersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVirusChecker::Configure(KV_BUNDLED_DB, &loop);
    if (!TVirusChecker::FirstLoadDone()) TVirusChecker::Load();
    // The scanners are run straight from the tests, so the database has to be ready before the
    // first Run; otherwise the infected files could not be told from the clean ones.
    TVirusChecker::WaitForDatabase();
    const fs::path v = dir / "volume";
    kvtest::WriteWindowsVolume(v);
    // Each of these holds the same EICAR text, so a finding shows that a scanner reached the file
    // by its registry entry. Which entry leads to which file is set by the values below.
    for (const char* infected : {"Program Files/Evil Co/evil.exe", "Windows/evil32.exe", "Windows/evilsvc.exe",
                                 "Windows/System32/drivers/evil.sys", "Windows/bho.dll", "Windows/ax.dll",
                                 "Windows/evil.dll", "Windows/ole32.dll", "Users/Ann/hijack.exe",
                                 "Windows/SysWOW64/bho32.dll", "Windows/SysWOW64/ax32.dll", "Users/Ann/ax32u.dll"}) {
      fs::create_directories((v / infected).parent_path());
      kvtest::WriteFile(v / infected, kvtest::Eicar());
    }
    // Targets that are reached but must not be reported. clean.exe is named by an autorun, a
    // service and a Winsock provider at once.
    kvtest::WriteFile(v / "Windows/clean.exe", "MZ clean");
    kvtest::WriteFile(v / "Windows/System32/svchost.exe", "MZ host");
    Open();
    // A reference into the present system object. Open() replaces that object, so a reference
    // taken before a later Open() must not be used after it.
    auto& reg = system->registry();
    const std::vector<std::tuple<RegRoot, std::string, pf::RegValue>> values = {
        // Autoruns: a quoted path with blanks and an option; a bare name in
        // the Windows folder, in the 32-bit view; a clean neighbour; a
        // rundll32 host, which the scanner checks as the whole line.
        {RegRoot::kCurrentUser, kRun, pf::RegStringValue("Evil", "\"C:\\Program Files\\Evil Co\\evil.exe\" /silent")},
        {RegRoot::kCurrentUser, kRun, pf::RegStringValue("Clean", "C:\\Windows\\clean.exe -q")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
         pf::RegStringValue("Old", "evil32.exe")},
        {RegRoot::kCurrentUser, kRun, pf::RegStringValue("Host", "rundll32.exe C:\\Windows\\evil.dll,Start")},
        // Services: \SystemRoot\, \??\, a shared host, a clean one.
        {RegRoot::kLocalMachine, kServices + "\\EvilRoot", pf::RegStringValue("ImagePath", "\\SystemRoot\\evilsvc.exe", true)},
        {RegRoot::kLocalMachine, kServices + "\\EvilDrv",
         pf::RegStringValue("ImagePath", "\\??\\C:\\Windows\\System32\\drivers\\evil.sys", true)},
        {RegRoot::kLocalMachine, kServices + "\\Shared",
         pf::RegStringValue("ImagePath", "%SystemRoot%\\System32\\svchost.exe -k netsvcs", true)},
        {RegRoot::kLocalMachine, kServices + "\\CleanSvc", pf::RegStringValue("ImagePath", "C:\\Windows\\clean.exe", true)},
        // A browser helper, a helper key that is no class, COM servers.
        {RegRoot::kLocalMachine, kBhoKey + "\\" + kBhoGuid, pf::RegStringValue("", "")},
        {RegRoot::kLocalMachine, kBhoKey + "\\NotAGuid", pf::RegStringValue("", "")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + kBhoGuid + "\\InprocServer32",
         pf::RegStringValue("", "C:\\Windows\\bho.dll")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + kAxGuid + "\\InstalledVersion",
         pf::RegStringValue("Path", "%windir%\\ax.dll")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + kOleGuid + "\\InprocServer32",
         pf::RegStringValue("", "ole32.dll")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\" +
                                     kBho32Guid,
         pf::RegStringValue("", "")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + kBho32Guid + "\\InprocServer32",
         pf::RegStringValue("", "C:\\Windows\\SysWOW64\\bho32.dll")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + kAx32Guid + "\\InprocServer32",
         pf::RegStringValue("", "%SystemRoot%\\SysWOW64\\ax32.dll", true)},
        {RegRoot::kCurrentUser, "Software\\Classes\\Wow6432Node\\CLSID\\" + kUserAx32Guid + "\\InprocServer32",
         pf::RegStringValue("", "C:\\Users\\Ann\\ax32u.dll")},
        // Hacks: a proxy on this machine; EnableLUA off; a policy value of
        // the wrong type; ".exe" spelt in capitals; a hijacked exefile.
        {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
         pf::RegDwordValue("ProxyEnable", 1)},
        {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
         pf::RegStringValue("ProxyServer", "127.0.0.1:8080")},
        {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
         pf::RegDwordValue("EnableLUA", 0)},
        {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
         pf::RegStringValue("DisableTaskMgr", "1")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\.exe", pf::RegStringValue("", "EXEFILE")},
        {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\exefile\\shell\\open\\command",
         pf::RegStringValue("", "C:\\Users\\Ann\\hijack.exe \"%1\" %*")},
        {RegRoot::kCurrentUser, "Software\\Classes\\.exe\\shell\\open\\command",
         pf::RegStringValue("", "\"C:\\Users\\Ann\\hijack.exe\" /run")},
    };
    // Stops at the first value that cannot be written, naming its key: with an entry missing, the
    // exact lists and counts in the tests would fail for a reason hard to see.
    for (const auto& [root, key, value] : values) ASSERT_TRUE(reg.SetValue(root, key, value).ok) << key;
    const std::string catalog9 = kServices + "\\WinSock2\\Parameters\\Protocol_Catalog9";
    ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, catalog9 + "\\Catalog_Entries\\000000000001",
                             kvtest::WinsockCatalogItem("%SystemRoot%\\clean.exe", 0x11, u"Clean")).ok);
    ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, catalog9 + "\\Catalog_Entries\\000000000002",
                             kvtest::WinsockCatalogItem("%SystemRoot%\\evil.dll", 0x22, u"Evil")).ok);
    // The catalog's count has to agree with the two entries written above it.
    ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, catalog9, pf::RegDwordValue("Num_Catalog_Entries", 2)).ok);
  }
  // Opens the volume from disk. Called again later in a test, it replaces the system, so what is
  // read afterwards is what was really saved and not what the former object held in memory.
  void Open() {
    std::string error;
    system = pf::OpenOfflineWindows(dir / "volume", "", error);
    ASSERT_TRUE(system) << error;
  }
  // Runs one scanner; its findings as "category|display|name|access".
  std::vector<std::string> Run(SystemScanner& scanner, std::vector<std::unique_ptr<TThreatBaseItem>>* keep = nullptr) {
    // Filled by the callback while Scan runs and complete when Scan returns, in the order in which
    // the scanner reports. The tests compare that order too.
    std::vector<std::string> out;
    scanner.ScanOptions = static_cast<int32_t>(KV_OPT_DEFAULT);
    // One cache serves all scanners of a test, as the services test shows by looking into it after
    // the run.
    scanner.SetScanCache(cache);
    scanner.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) {
      std::string access;
      // The access is added for items that have one, and tells the registry view: 0 for the native
      // view, 512 for the 32-bit one. Services, files and providers get no such part. A value or a
      // repair is a key item as well and so is covered by this cast.
      if (auto* k = dynamic_cast<TThreatRegKeyItem*>(t.get())) access = "|" + std::to_string(k->Access);
      // An ActiveX or helper item keeps its keys inside itself, so the access is read from the
      // first of them.
      if (auto* a = dynamic_cast<TThreatActiveXItem*>(t.get())) access = "|" + std::to_string(a->GetRegKeyItem(0).Access);
      out.push_back(Describe(*t) + "|" + t->VirusName + access);
      // The item is moved away last, after its text has been taken. Without a list to keep it, it
      // is destroyed when the callback returns.
      if (keep) keep->push_back(std::move(t));
    };
    // An item that throws is passed over by the scanner, which would look like a clean result, so
    // it is made a failure here.
    scanner.OnException = [&](const std::string& e, const std::string& item, const std::string& module) {
      ADD_FAILURE() << module << ": " << item << ": " << e;
    };
    scanner.Scan();
    return out;
  }
  // The first cast that fits names the item, so a derived type has to stand before its base. A
  // repair, for example, is also a TThreatRegNameItem and would read "value" if that cast came
  // earlier. What fits none of them is called a key.
  static std::string Describe(const TThreatBaseItem& t) {
    std::string kind = dynamic_cast<const TThreatBHOItem*>(&t)        ? "bho"
                       : dynamic_cast<const TThreatActiveXItem*>(&t)  ? "activex"
                       : dynamic_cast<const TThreatServiceItem*>(&t)  ? "service"
                       : dynamic_cast<const TThreatLSPItem*>(&t)      ? "lsp"
                       : dynamic_cast<const TThreatMemoryItem*>(&t)   ? "process"
                       : dynamic_cast<const TThreatFileItem*>(&t)     ? "file"
                       : dynamic_cast<const TThreatRegValueItem<std::string>*>(&t) ? "repair"
                       : dynamic_cast<const TThreatRegValueItem<int32_t>*>(&t)     ? "repair"
                       : dynamic_cast<const TThreatRegNameItem*>(&t)  ? "value"
                                                                      : "key";
    // Appends the value's name for values and repairs alike. A key's default value has an empty
    // name, which leaves a bare colon at the end, as in the exefile line of the hacks test.
    const auto* value = dynamic_cast<const TThreatRegNameItem*>(&t);
    return kind + "|" + t.DisplayValue() + (value ? ":" + value->RegName : "");
  }

  EventLoop loop;
  // Declared before the system, so that the folder is removed only after the system opened on it
  // has been closed.
  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
  std::shared_ptr<ScanCache> cache = std::make_shared<ScanCache>();
};

using Findings = std::vector<std::string>;

// Waits (at most 10 s) until the process runs `image`.
bool Runs(pid_t pid, const fs::path& image) {
  // 1000 tries with 10 ms between them make the 10 s.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // Between fork and exec the link still names the test program, so a process that exists does
    // not yet run the image. A link that cannot be read gives an empty path, which matches no
    // image, and the loop goes on.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == image) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace

// The two helpers differ in what they leave. StripCommandOptions cuts at an option and keeps the
// quotes; FirstCommandToken gives the program's path without them. In the third row "arg" starts
// with neither a slash nor a dash, so the first keeps it, while the second skips the empty pair of
// quotes and returns c:\a b\x.exe.
TEST(CommandLinePaths, HelpersTakeCommandsApart) {
  struct Case {
    std::string text, stripped, token;
  };
  const std::vector<Case> cases = {
      {"c:\\x\\tool.exe /background", "c:\\x\\tool.exe", "c:\\x\\tool.exe"},
      {"\"c:\\program files\\a b\\t.exe\" -k x", "\"c:\\program files\\a b\\t.exe\"", "c:\\program files\\a b\\t.exe"},
      {"  \"\" \"c:\\a b\\x.exe\" arg", "\"\" \"c:\\a b\\x.exe\" arg", "c:\\a b\\x.exe"},
      {"c:\\a.exe", "c:\\a.exe", "c:\\a.exe"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::StripCommandOptions(c.text), c.stripped) << c.text;
    EXPECT_EQ(pf::FirstCommandToken(c.text), c.token) << c.text;
  }
}

TEST_F(SystemScannersTest, CommandPathsResolveOnTheVolume) {
  // The macro's name matches in either case and its value comes in the volume's own spelling,
  // while the text around it is lower-cased: X.dll becomes x.dll beside C:\Windows.
  EXPECT_EQ(pf::ExpandPathMacros(*system, "%WINDIR%\\X.dll"), "C:\\Windows\\x.dll");
  // Macros are replaced wherever they stand, not just at the start, which is why a second drive
  // appears in the middle of the result.
  EXPECT_EQ(pf::ExpandPathMacros(*system, "%sysdrive%\\%appdata%\\a"), "C:\\C:\\Users\\Ann\\AppData\\Roaming\\a");
  // An unknown macro stays as text, so the result names no existing file.
  EXPECT_EQ(pf::ExpandPathMacros(*system, "%nosuch%\\A"), "%nosuch%\\a");
  EXPECT_EQ(pf::ResolveFilePath(*system, "evil32.exe"), "C:\\Windows\\evil32.exe");          // the Windows folder
  // A relative path with a folder is looked up below System32 and returned in the spelling found
  // there.
  EXPECT_EQ(pf::ResolveFilePath(*system, "drivers\\evil.sys"), "C:\\Windows\\System32\\drivers\\evil.sys");
  EXPECT_EQ(pf::ResolveFilePath(*system, "Missing.EXE"), "missing.exe");                   // lower-cased as passed
  EXPECT_EQ(pf::ResolveFilePath(*system, "C:\\Nowhere\\A.exe"), "c:\\nowhere\\a.exe");
}

TEST_F(SystemScannersTest, AutorunsInBothViews) {
  TAutorunScanner scanner(*system);
  // Ann's Run (AnnRun and the three above), the machine's Run (Updater),
  // and in the 32-bit view its Run (Old32) and RunOnce (Old).
  EXPECT_EQ(scanner.GetObjectCount(), 7);
  // Two infected programs give four findings, since each start is reported as its file and then
  // its value. The rundll32 line is checked as a whole and names no file, so evil.dll is not found
  // here; the Winsock scanner finds it by its own entry.
  const Findings found = Run(scanner);
  EXPECT_EQ(found, (Findings{
                       "file|c:\\program files\\evil co\\evil.exe|Risk.U.EICAR-Test-File.bot",
                       "value|HKEY_CURRENT_USER\\" + kRun + ":Evil|Risk.U.EICAR-Test-File.bot|0",
                       "file|C:\\Windows\\evil32.exe|Risk.U.EICAR-Test-File.bot",
                       "value|HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce:Old|"
                       "Risk.U.EICAR-Test-File.bot|512",
                   }));
  // Clean and unresolvable entries count as processed too, so the progress reaches the number
  // announced by GetObjectCount.
  EXPECT_EQ(scanner.ProcessedCount(), 7);
}

// The limit is tested from both sides: the count stops at it, and an infected program placed
// behind it stays unfound.
TEST_F(SystemScannersTest, ARunKeyIsReadToItsFiveHundredAndFirstValue) {
  // A Wine prefix, whose registry file takes 600 values in one write (a
  // hive takes them one at a time, each rewriting the key's value list:
  // minutes). Its machine's Run key holds its own value (Tool), 600 clean
  // programs and then one that starts an infected file.
  const fs::path prefix = dir / "prefix";
  kvtest::WriteWinePrefix(prefix);
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::vector<kvtest::HiveValue> values;
  for (int i = 0; i < 600; ++i) {
    // "Clean" and three digits take 8 characters and the closing zero, which fits into 16. The
    // fixed width also makes the names sort in the order of their numbers.
    char name[16];
    std::snprintf(name, sizeof name, "Clean%03d", i);
    values.push_back(kvtest::Str(run, name, "C:\\windows\\clean.exe"));
  }
  // Last in the list and last by name, so it lies past the limit in either order.
  values.push_back(kvtest::Str(run, "Zz Late", "C:\\windows\\late.exe"));
  kvtest::WriteFile(prefix / "drive_c/windows/clean.exe", "MZ clean");
  kvtest::WriteFile(prefix / "drive_c/windows/late.exe", kvtest::Eicar());
  {
    std::string error;
    // The registry file is closed at the end of this block, before the prefix is opened as a
    // system below.
    const auto machine = pf::WineRegistryFile::Open(prefix / "system.reg", true, error);
    ASSERT_TRUE(machine) << error;
    kvtest::Fill(*machine, values);
  }
  std::string error;
  const auto wine = pf::OpenOfflineWindows(prefix, "", error);
  ASSERT_TRUE(wine) << error;
  // Tool, the 600 clean values and "Zz Late" make 602. The registry itself holds them all, so the
  // lower count that follows comes from the scanner.
  ASSERT_EQ(wine->registry().OpenKey(RegRoot::kLocalMachine, run)->ValueNames().size(), 602u);
  TAutorunScanner scanner(*wine);
  // The user's Run value (AnnRun), the 32-bit view's (Old32), and of the
  // machine's key its first 501.
  EXPECT_EQ(scanner.GetObjectCount(), 1 + 1 + 501);
  const Findings found = Run(scanner);
  // Scan has to stop at the same value as GetObjectCount: 503 in both, or the progress would not
  // end at its maximum.
  EXPECT_EQ(scanner.ProcessedCount(), 1 + 1 + 501);
  // The value past the 501st is not read: nothing is found.
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(SystemScannersTest, ServicesFromTheirImagePaths) {
  TServiceScanner scanner(*system);
  const Findings found = Run(scanner);
  // The services come in the order of their key names, not in the order written by SetUp. A
  // service is one finding, with no separate line for its file.
  EXPECT_EQ(found, (Findings{
                       "service|HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EvilDrv|Risk.U.EICAR-Test-File.bot",
                       "service|HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EvilRoot|Risk.U.EICAR-Test-File.bot",
                   }));
  // The shared host is no file of its own; the clean image went into the cache.
  EXPECT_TRUE(cache->Contains((dir / "volume/Windows/clean.exe").string()));
  EXPECT_FALSE(cache->Contains((dir / "volume/Windows/System32/svchost.exe").string()));
}

TEST_F(SystemScannersTest, ScannersListTheObjectsTheyWouldExamine) {
  TServiceScanner services(*system);
  TAutorunScanner autoruns(*system);
  // Kept in variables because the cases below hold references to these lists and not copies.
  const auto service_rows = services.ListObjects(), autorun_rows = autoruns.ListObjects();
  struct Case {
    const std::vector<std::string>& listed;
    std::string row;
  };
  // A path may come back lower-cased or as the volume spells it, depending on how it was resolved,
  // so the rows are compared letter for letter. The 32-bit RunOnce key is listed under its plain
  // name with "(32-bit)" behind it, whereas a finding names it by its Wow6432Node path.
  const std::vector<Case> cases = {
      {service_rows, "EvilRoot - C:\\Windows\\evilsvc.exe"},
      {service_rows, "EvilDrv - c:\\windows\\system32\\drivers\\evil.sys"},
      // A service of a svchost group (the folder as the system spells it):
      // its group's name, the host stripped.
      {service_rows, "Shared - netsvcs"},
      {service_rows, "CleanSvc - c:\\windows\\clean.exe"},
      {autorun_rows, "HKEY_CURRENT_USER\\" + kRun + ":Evil = \"C:\\Program Files\\Evil Co\\evil.exe\" /silent"},
      {autorun_rows,
       "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce (32-bit):Old = evil32.exe"},
  };
  // Looks for the row at any place in the list, since the volume brings entries of its own besides
  // those of SetUp.
  for (const auto& c : cases)
    EXPECT_NE(std::find(c.listed.begin(), c.listed.end(), c.row), c.listed.end())
        << c.row << " in " << ::testing::PrintToString(c.listed);
}

TEST_F(SystemScannersTest, HelpersServersAndProviders) {
  // Each view has its own helpers and classes: the 64-bit ones in the
  // native view, the 32-bit ones (Wow6432Node) in the 32-bit view, each
  // class read in the view its helper was listed in.
  TBHOScanner bho(*system);
  // The class is read in the view of its helper, so each of the two is found once: 0 marks the
  // native view and 512 the 32-bit one. The key NotAGuid gives no finding.
  EXPECT_EQ(Run(bho), (Findings{"bho|GUID:" + kBhoGuid + "|Risk.U.EICAR-Test-File.bot|0",
                                "bho|GUID:" + kBho32Guid + "|Risk.U.EICAR-Test-File.bot|512"}));
  std::vector<std::string> listed = bho.ListObjects();
  // The order of the views is not tested here, so the rows are sorted first. "N" comes before "{"
  // in the character set, which puts NotAGuid at the front.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"NotAGuid - ", kBhoGuid + " - c:\\windows\\bho.dll",
                                              kBho32Guid + " (32-bit) - c:\\windows\\syswow64\\bho32.dll"}));
  TActiveXScanner activex(*system);
  // The helper's class and the InstalledVersion server; ole32.dll is never
  // checked, infected or not. In the 32-bit view: the user's 32-bit class,
  // the machine's as 32-bit programs name it (Wow6432Node\Classes), and the
  // helper's where Windows keeps it (Classes\Wow6432Node).
  EXPECT_EQ(Run(activex), (Findings{"activex|GUID:" + kBhoGuid + "|Risk.U.EICAR-Test-File.bot|0",
                                    "activex|GUID:" + kAxGuid + "|Risk.U.EICAR-Test-File.bot|0",
                                    "activex|GUID:" + kUserAx32Guid + "|Risk.U.EICAR-Test-File.bot|512",
                                    "activex|GUID:" + kAx32Guid + "|Risk.U.EICAR-Test-File.bot|512",
                                    "activex|GUID:" + kBho32Guid + "|Risk.U.EICAR-Test-File.bot|512"}));
  TLSPScanner lsp(*system);
  EXPECT_EQ(lsp.GetObjectCount(), 2);
  // Both providers are counted, but clean.exe behind the first gives no finding.
  EXPECT_EQ(Run(lsp), (Findings{"lsp|C:\\Windows\\evil.dll|Risk.U.EICAR-Test-File.bot"}));
}

// Values are judged by type and content. DisableTaskMgr is a string where a number is expected and
// is passed over, while "EXEFILE" passes for exefile in spite of its capitals. hijack.exe is
// reported under a heuristic name and not as the EICAR file it also is, because here the start-up
// command gives it away and not its content.
TEST_F(SystemScannersTest, HacksAreReportedAsRepairs) {
  THacksScanner scanner(*system);
  const Findings found = Run(scanner);
  EXPECT_EQ(found, (Findings{
                       "repair|HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings:"
                       "ProxyServer|Hack.ProxyServer|0",
                       "repair|HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings:"
                       "ProxyEnable|Hack.ProxyEnabled|0",
                       "repair|HKEY_CLASSES_ROOT\\exefile\\shell\\open\\command:|Hack.ExeFile|0",
                       "file|c:\\users\\ann\\hijack.exe|Trojan.Heur.ExeStartup",
                       "key|HKEY_CURRENT_USER\\Software\\Classes\\.exe\\shell|Trojan.Heur.ExeStartup|0",
                       "repair|HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System:"
                       "EnableLUA|Hack.EnableLUA|0",
                   }));
  // Five for six findings: the user's .exe command alone gives two, the file it starts and its
  // shell key.
  EXPECT_EQ(scanner.ProcessedCount(), 5);
}

TEST_F(SystemScannersTest, ScanCleanRestore) {
  // The dumps are taken before anything is removed and compared after the restore. They cover an
  // autorun key, a service and a helper's class in each view.
  const auto run_before = kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, kRun);
  const auto services_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, kServices + "\\EvilRoot");
  const auto classes_before = kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + kBhoGuid);
  const auto classes32_before =
      kvtest::DumpRegistry(*system, RegRoot::kClassesRoot, "CLSID\\" + kBho32Guid, pf::RegView::k32);
  std::vector<std::unique_ptr<TThreatBaseItem>> threats;
  // The scanners are bound to the present system object, so they are used only up to the point
  // where Open() replaces it.
  THacksScanner hacks(*system);
  TAutorunScanner autoruns(*system);
  TBHOScanner bho(*system);
  TActiveXScanner activex(*system);
  TLSPScanner lsp(*system);
  TServiceScanner services(*system);
  for (SystemScanner* s : std::initializer_list<SystemScanner*>{&hacks, &autoruns, &lsp, &bho, &activex, &services})
    Run(*s, &threats);
  // Through the threat storage, as a scan keeps them: the second view's
  // helper joins the first.
  TThreatStorageController storage(nullptr);
  // Add may join an item to one already stored, so the storage can end up with fewer items than
  // were found.
  for (auto& t : threats) storage.Add(std::move(t));
  // The helper's class found as a COM server joins the helper; each view's
  // COM server joins the first.
  std::vector<std::string> kept;
  for (const auto& t : storage.GetList()) kept.push_back(Describe(*t));
  // By scanner: 6 hacks, 4 autorun items, 1 provider, 2 helpers, 3 COM servers and 2 services, 18
  // in all. The scans gave 20, as the COM scanner found five classes and two of them belong to the
  // helpers.
  ASSERT_EQ(storage.GetCount(), 6 + 4 + 1 + 2 + 3 + 2) << ::testing::PrintToString(kept);
  // Plain pointers to items the storage owns. It must stay alive and unchanged until the removal
  // is done.
  std::vector<const TThreatBaseItem*> list;
  for (const auto& t : storage.GetList()) list.push_back(t.get());
  {
    // The block ends the quarantine and the cleaner before the system they refer to is replaced by
    // Open().
    TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system);
    // Each threat has its own result, so one that could not be removed is named with its reason
    // and the others are still checked.
    for (const auto& r : RemoveThreats(list, quarantine, cleaner, false))
      EXPECT_TRUE(r.removed) << Describe(*r.threat) << ": " << r.why;
  }
  Open();
  // Exactly the named objects are gone; repairs hold the good values.
  auto run = system->registry().OpenKey(RegRoot::kCurrentUser, kRun);
  ASSERT_TRUE(run);
  // A value that is absent converts to false, as a key that cannot be opened does below.
  EXPECT_FALSE(run->Value("Evil"));
  EXPECT_TRUE(run->Value("Clean"));
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, kServices + "\\EvilRoot"));
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kLocalMachine, kServices + "\\CleanSvc"));
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, kBhoKey + "\\" + kBhoGuid));
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kCurrentUser, "Software\\Classes\\.exe\\shell"));
  const auto lua = system->registry().OpenKey(RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
  ASSERT_TRUE(lua);
  // The repair writes a 32-bit 1 over the 0 set by SetUp, stored with the lowest byte first.
  EXPECT_EQ(lua->Value("EnableLUA")->data, (std::vector<uint8_t>{1, 0, 0, 0}));
  for (const char* gone : {"Program Files/Evil Co/evil.exe", "Windows/evilsvc.exe", "Windows/bho.dll", "Users/Ann/hijack.exe"})
    EXPECT_FALSE(fs::exists(dir / "volume" / gone)) << gone;
  // The clean file stays although an autorun, a service and a provider all lead to it.
  EXPECT_TRUE(fs::exists(dir / "volume/Windows/clean.exe"));
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID\\" + kAxGuid));
  EXPECT_FALSE(fs::exists(dir / "volume/Windows/ax.dll"));
  // The 32-bit helper, its class, and the 32-bit servers, where they were.
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, kBhoKey + "\\" + kBho32Guid, pf::RegView::k32));
  // These classes are looked up by their full paths in the native view, so the test sees the place
  // where they were stored and not what the 32-bit view maps to it.
  for (const std::string& key : {"SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + kBho32Guid,
                                 "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + kAx32Guid})
    EXPECT_FALSE(system->registry().OpenKey(RegRoot::kLocalMachine, key)) << key;
  EXPECT_FALSE(system->registry().OpenKey(RegRoot::kCurrentUser, "Software\\Classes\\Wow6432Node\\CLSID\\" + kUserAx32Guid));
  for (const char* gone : {"Windows/SysWOW64/bho32.dll", "Windows/SysWOW64/ax32.dll", "Users/Ann/ax32u.dll"})
    EXPECT_FALSE(fs::exists(dir / "volume" / gone)) << gone;
  // The provider left the Winsock catalog, its DLL the volume.
  const auto providers = system->winsock().List();
  // One of the two providers is left, and the catalog can still be read after the other was taken
  // out.
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].description, "Clean");
  EXPECT_FALSE(fs::exists(dir / "volume/Windows/evil.dll"));

  // Restored, the backed-up keys, values and files read as before.
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  // This model is a new one on the same folder, so it can restore only what the first one left on
  // disk.
  model.RestoreAll();
  // What has been restored leaves the quarantine. A count above zero would mean an item that could
  // not be put back.
  EXPECT_EQ(model.Count(), 0u);
  // Read from disk again, so the comparisons below see the restored hives as saved.
  Open();
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kCurrentUser, kRun), run_before);
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, kServices + "\\EvilRoot"), services_before);
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\" + kBhoGuid), classes_before);
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Windows/evilsvc.exe"), kvtest::Eicar());
  EXPECT_EQ(kvtest::ReadFile(dir / "volume/Windows/ax.dll"), kvtest::Eicar());
  // The 32-bit class was dumped through HKEY_CLASSES_ROOT in the 32-bit view and has to be read
  // the same way for the dumps to be comparable.
  EXPECT_EQ(kvtest::DumpRegistry(*system, RegRoot::kClassesRoot, "CLSID\\" + kBho32Guid, pf::RegView::k32),
            classes32_before);
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kLocalMachine, kBhoKey + "\\" + kBho32Guid, pf::RegView::k32));
  for (const char* back : {"Windows/SysWOW64/bho32.dll", "Windows/SysWOW64/ax32.dll", "Users/Ann/ax32u.dll"})
    EXPECT_EQ(kvtest::ReadFile(dir / "volume" / back), kvtest::Eicar()) << back;
  // Each 32-bit class readable again in the 32-bit view.
  for (const std::string& guid : {kAx32Guid, kUserAx32Guid})
    EXPECT_TRUE(system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID\\" + guid + "\\InprocServer32", pf::RegView::k32))
        << guid;
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID\\" + kAxGuid + "\\InstalledVersion"));
}

// Two processes run the same image, which shows what is reported for each process and what for the
// file. Check is replaced by the test, so the result does not depend on the database.
TEST(MemoryScanner, ProcessesAndTheirImagesOnThisMachine) {
  kvtest::TempDir dir;
  // A copy under its own name in a fresh folder, so no process but the two children runs this
  // file.
  const fs::path image = dir / "evil-sleep";
  fs::copy_file("/bin/sleep", image);
  fs::permissions(image, fs::perms::owner_all);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child either becomes the image or leaves through _exit, which skips the exit handlers
    // and keeps it from running the rest of the tests a second time.
    if (child == 0) {
      ::execl(image.c_str(), "evil-sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(child);
  }
  // Without this wait a scan could meet a child that still shows the test program as its image.
  for (pid_t c : children) ASSERT_TRUE(Runs(c, image));
  auto system = pf::OpenLocalSystem();
  TMemoryScanner scanner(*system);
  int checks_of_image = 0;
  // Returns 0 for a clean file and 1 for a find, with the name filled in. Other processes of this
  // machine go through here as well and are passed as clean.
  scanner.Check = [&](const std::string& file, std::string& name, int32_t) {
    if (file != image.string()) return 0;
    ++checks_of_image;
    name = "Trojan.Test";
    return 1;
  };
  std::vector<std::string> found;
  scanner.SetScanCache(std::make_shared<ScanCache>());
  scanner.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) {
    found.push_back(dynamic_cast<TThreatMemoryItem*>(t.get()) ? t->DisplayValue() : "file " + t->DisplayValue());
  };
  // Counting runs beside the scan, so both must be able to walk the processes at the same time.
  // More than 2 is certain: the two children and the test itself.
  std::thread counting([&] { EXPECT_GT(scanner.GetObjectCount(), 2); });
  scanner.Scan();
  // The thread uses the scanner by reference and must end before the scanner does.
  counting.join();
  // The children are ended and reaped before the checks, so they do not linger if one of those
  // fails.
  for (pid_t c : children) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  // Each process is a finding; the image a file finding (the second one is
  // the storage's to drop). An infected image is never cached, so it is
  // checked for each process.
  EXPECT_EQ(checks_of_image, 2);
  // The findings are searched for, not compared as a list, because the order depends on the
  // process numbers.
  EXPECT_NE(std::find(found.begin(), found.end(), "PID:" + std::to_string(children[0])), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "PID:" + std::to_string(children[1])), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "file " + image.string()), found.end());
  EXPECT_GT(scanner.ProcessedCount(), 2);
}

TEST(MemoryScanner, ADeletedImageIsReadThroughTheProcess) {
  kvtest::TempDir dir;
  const fs::path image = dir / "gone-sleep";
  fs::copy_file("/bin/sleep", image);
  fs::permissions(image, fs::perms::owner_all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(image.c_str(), "gone-sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The file may go only once the child runs it; removed earlier, it could not be started.
  ASSERT_TRUE(Runs(child, image));
  // Linux keeps the content of a removed file while a process runs it. The path no longer leads
  // there, but the link in /proc still opens it.
  fs::remove(image);
  auto system = pf::OpenLocalSystem();
  TMemoryScanner scanner(*system);
  std::string seen;
  const std::string handle = "/proc/" + std::to_string(child) + "/exe";
  // Answers with a find for the /proc path alone, so a scanner that tried the old path would
  // report nothing.
  scanner.Check = [&](const std::string& file, std::string& name, int32_t) {
    if (file != handle) return 0;
    seen = file;
    name = "Trojan.Test";
    return 1;
  };
  std::vector<std::string> found;
  scanner.SetScanCache(std::make_shared<ScanCache>());
  scanner.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) { found.push_back(t->DisplayValue()); };
  scanner.Scan();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Still empty if the scanner never asked for the image through the process.
  EXPECT_EQ(seen, handle);
  // The process only: its file is gone.
  EXPECT_EQ(found, std::vector<std::string>{"PID:" + std::to_string(child)});
}

TEST_F(SystemScannersTest, OddValuesAreSkippedNotFatal) {
  auto& reg = system->registry();
  // 3 + 32760 + 4 = 32767 characters, a path far longer than one that names a file on the volume.
  const std::string long_path = "C:\\" + std::string(32760, 'a') + ".exe";
  // Wrong types, a byte count that is no whole number of 16-bit characters, and texts of extreme
  // length. Each stands where a scanner expects an ordinary path or number, so each has to be
  // passed over without an exception; Run turns one into a failure.
  const std::vector<std::tuple<RegRoot, std::string, pf::RegValue>> odd = {
      {RegRoot::kCurrentUser, kRun, pf::RegDwordValue("Number", 7)},
      {RegRoot::kCurrentUser, kRun, pf::RegValue{"Binary", pf::RegType::kBinary, std::vector<uint8_t>(3, 0xFF)}},
      {RegRoot::kCurrentUser, kRun, pf::RegStringValue("Long", long_path)},
      {RegRoot::kCurrentUser, kRun, pf::RegStringValue("Huge", std::string(200000, 'x'))},
      {RegRoot::kLocalMachine, kServices + "\\BinaryImage",
       pf::RegValue{"ImagePath", pf::RegType::kBinary, std::vector<uint8_t>(40, 0x41)}},
      {RegRoot::kLocalMachine, kServices + "\\LongImage", pf::RegStringValue("ImagePath", long_path, true)},
      {RegRoot::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{66666666-0000-0000-0000-000000000000}\\InprocServer32",
       pf::RegDwordValue("", 1)},
      {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
       pf::RegStringValue("EnableLUA", "0")},
  };
  for (const auto& [root, key, value] : odd) ASSERT_TRUE(reg.SetValue(root, key, value).ok) << key;
  TAutorunScanner autoruns(*system);
  TServiceScanner services(*system);
  TActiveXScanner activex(*system);
  THacksScanner hacks(*system);
  // The same findings as without them; every odd value is counted.
  EXPECT_EQ(Run(autoruns).size(), 4u);
  // The 7 values of the plain volume and the 4 odd ones added to the Run key.
  EXPECT_EQ(autoruns.ProcessedCount(), 11);
  EXPECT_EQ(Run(services).size(), 2u);
  EXPECT_EQ(Run(activex).size(), 5u);
  EXPECT_EQ(Run(hacks).size(), 6u);
}
