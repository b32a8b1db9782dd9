// The scan log's text, line for line, its file name, and the log folder's
// list.
#include "report/scan_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "app/core/program_info.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;
using kv::platform::RegRoot;

namespace {

// These values reappear as literals in Header, so a change here needs the same change there.
ScanLogFacts Facts() {
  return {"0.1.0.0", "3.17", "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)", "", "ann", "box"};
}

// 18 March 2015, 08:29:23.
constexpr double kStart = 42081.0 + (8 * 3600 + 29 * 60 + 23) / 86400.0;

// Builds the expected text up to the first threat section. The date line and the file name are
// fixed to kStart, so a log compared with it needs SetDateTime(kStart) first. An empty elapsed
// still leaves the blank after its label.
std::string Header(const std::string& kind, const std::string& objects, const std::string& elapsed) {
  return "Kelvo Sweeper 0.1.0.0 BETA\r\n"
         "www.kelvo-sweeper.example\r\n"
         "\r\n"
         "Database version: 3.17\r\n"
         "\r\n"
         "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)\r\n"
         "Internet Explorer \r\n"
         "ann :: box\r\n"
         "\r\n"
         "03/18/15 08:29:23\r\n"
         "kelvox-log-2015-03-18 (08-29-23).txt\r\n"
         "\r\n"
         "Scan type: " + kind + "\r\n"
         "Objects scanned: " + objects + "\r\n"
         "Time Elapsed: " + elapsed + "\r\n"
         "\r\n";
}

class ScanLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C", 1); }  // the date line in the C locale's form
};

}  // namespace

TEST_F(ScanLogTest, AScanWithoutThreatsEndsAfterTheDuration) {
  TScanLog log(Facts);
  // The whole part of kStart counts days and the fraction is the time of day: 8 * 3600 + 29 * 60 +
  // 23 = 30563 seconds out of 86400 gives 08:29:23, which both the date line and the file name
  // show.
  log.SetDateTime(kStart);
  log.ScanType = 180;
  log.ObjectScanned = 1234;
  log.TimeElapsed = 3725;
  EXPECT_EQ(log.FileName(), "kelvox-log-2015-03-18 (08-29-23).txt");
  // 3725 seconds are 1 h, 2 m and 5 s; only the two largest units are written, so the 5 s drop
  // out.
  EXPECT_EQ(log.Text(), Header("Quick", "1234", "1 h 2 m"));
  log.TimeElapsed = 0;
  // Text() reads the fields anew on each call, so changes made after the first call show up in the
  // second.
  log.ScanType = 185;
  EXPECT_EQ(log.Text(), Header("Param", "1234", ""));  // a duration of 0 writes nothing after the label
}

// The items go in mixed up, while the sections come out in a fixed order: processes, keys, values,
// ActiveX, services, BHO, LSP, files. Within a section the order of insertion holds, so PID 42
// stays ahead of PID 43 although a registry key stands between them.
TEST_F(ScanLogTest, ThreatsAreListedByExactKindInTheirOrder) {
  // Parsed from lower case; the log prints it in upper case, braces included.
  const TGUID guid = *TGUID::FromString("{0a0b0c0d-1111-2222-3333-444455556666}");
  std::vector<std::unique_ptr<TThreatBaseItem>> threats;
  threats.push_back(std::make_unique<TThreatFileItem>("/home/ann/x.exe", "Trojan.Win32.X", 5));
  threats.push_back(std::make_unique<TThreatMemoryItem>(42, "/usr/bin/evil", "Trojan.Linux.E", 5));
  threats.push_back(std::make_unique<TThreatRegKeyItem>(0, RegRoot::kLocalMachine, "SOFTWARE\\Evil", "Adware.Win32.K", 3));
  threats.push_back(std::make_unique<TThreatMemoryItem>(43, "/usr/bin/evil2", "Trojan.Linux.F", 5));
  // The empty value name is the key's default value, which the log writes as "(Default)".
  threats.push_back(std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software\\Run", "", "Adware.Win32.R", 3));
  // A BHO carries two registry locations, but its line shows only the GUID and the DLL.
  threats.push_back(std::make_unique<TThreatBHOItem>(0, RegRoot::kClassesRoot, "CLSID\\{X}", "C:\\b.dll", RegRoot::kLocalMachine,
                                                     "BHO\\{X}", guid, "Adware.BHO.B", 5));
  threats.push_back(std::make_unique<TThreatActiveXItem>(0, RegRoot::kClassesRoot, "CLSID\\{Y}", "C:\\a.dll", guid, "Adware.AX", 5));
  threats.push_back(std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\S",
                                                         "C:\\s.exe", "S", "Backdoor.S", 5));
  threats.push_back(std::make_unique<TThreatLSPItem>(guid, "C:\\lsp.dll", "Trojan.LSP", 5));
  threats.push_back(std::make_unique<TThreatFolderItem>("/tmp/evil", "Trojan.Folder", 5));  // not written
  threats.push_back(std::make_unique<TThreatRegValueItem<int32_t>>(0, RegRoot::kCurrentUser, "P", "N", 0, "Hack", 3));  // nor this

  TScanLog log(Facts);
  log.SetDateTime(kStart);
  log.ScanType = 184;
  log.ObjectScanned = 7;
  // 90061 = 86400 + 3600 + 60 + 1, so the two largest units are 1 day and 1 h.
  log.TimeElapsed = 90061;
  log.LogThreats(threats);
  const std::string expected =
      Header("Custom", "7", "1 day 1 h") +
      "Memory Processes detected: 2\r\n"
      "Trojan.Linux.E [(PID:42) /usr/bin/evil]\r\n"
      "Trojan.Linux.F [(PID:43) /usr/bin/evil2]\r\n\r\n\r\n"
      "Registry Keys detected: 1\r\n"
      "Adware.Win32.K [HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]\r\n\r\n\r\n"
      "Registry Values detected: 1\r\n"
      "Adware.Win32.R [HKEY_CURRENT_USER\\Software\\Run (Default)]\r\n\r\n\r\n"
      "ActiveX detected: 1\r\n"
      "Adware.AX [{0A0B0C0D-1111-2222-3333-444455556666} C:\\a.dll]\r\n\r\n\r\n"
      "Service detected: 1\r\n"
      "Backdoor.S [S HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\S C:\\s.exe]\r\n\r\n\r\n"
      "BHO detected: 1\r\n"
      "Adware.BHO.B [{0A0B0C0D-1111-2222-3333-444455556666} C:\\b.dll]\r\n\r\n\r\n"
      "LSP detected: 1\r\n"
      "Trojan.LSP [C:\\lsp.dll]\r\n\r\n\r\n"
      "Files detected: 1\r\n"
      "Trojan.Win32.X [/home/ann/x.exe]\r\n\r\n\r\n";
  EXPECT_EQ(log.Text(), expected);
  log.Clear();
  EXPECT_EQ(log.Text().find("detected"), std::string::npos);  // a new scan lists nothing yet
}

TEST_F(ScanLogTest, NamesCannotAddLinesOfTheirOwn) {
  // Every name in a threat's line is escaped as the console escapes it: a
  // line break stays "\n" in its line, a terminal escape and a byte that is
  // not UTF-8 become "\xHH", a backslash stays one.
  struct Case {
    const char* what;
    // A function that makes the item, not the item itself: the cases are const, and a unique_ptr
    // held in one could not be moved into the threat vector.
    std::function<std::unique_ptr<TThreatBaseItem>()> make;
    std::string line;
  };
  const Case cases[] = {
      {"a file named to forge a finding",
       [] {
         return std::make_unique<TThreatFileItem>("/home/ann/a\r\nTrojan.Fake [/etc/passwd]\r\n.exe", "Trojan.X", 5);
       },
       "Trojan.X [/home/ann/a\\r\\nTrojan.Fake [/etc/passwd]\\r\\n.exe]"},
      {"a process with a terminal escape",
       [] { return std::make_unique<TThreatMemoryItem>(7, "/tmp/\x1B[2Jevil", "Trojan.E", 5); },
       "Trojan.E [(PID:7) /tmp/\\x1B[2Jevil]"},
      {"a value name with a line break and a byte that is not UTF-8",
       [] {
         // \xFF has to end the literal or be followed by a character that is no hex digit, because
         // a hex escape takes in all hex digits after it.
         return std::make_unique<TThreatRegNameItem>(0, RegRoot::kCurrentUser, "Software\\Run", "a\nb\xFF", "Adware.R", 3);
       },
       "Adware.R [HKEY_CURRENT_USER\\Software\\Run a\\nb\\xFF]"},
      {"a service name with a tab",
       [] {
         return std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, "SYSTEM\\S", "C:\\s.exe", "S\tT", "Backdoor.S", 5);
       },
       "Backdoor.S [S\\tT HKEY_LOCAL_MACHINE\\SYSTEM\\S C:\\s.exe]"},
      {"a detection name with a line break", [] { return std::make_unique<TThreatFileItem>("/x", "Bad\nName", 5); },
       "Bad\\nName [/x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<TThreatBaseItem>> threats;
    threats.push_back(c.make());
    TScanLog log(Facts);
    log.SetDateTime(kStart);
    log.LogThreats(threats);
    const std::string text = log.Text();
    // This log sets neither scan type, object count nor duration, so the header shows what a new
    // log holds: "Custom", 0 and an empty duration.
    const std::string header = Header("Custom", "0", "");
    ASSERT_EQ(text.substr(0, header.size()), header);
    // The heading, the one line, two empty lines: nothing else.
    const size_t heading_end = text.find("\r\n", header.size());
    // Has to stop the test here: npos + 2 wraps round to 1, and the next check would compare text
    // from the header.
    ASSERT_NE(heading_end, std::string::npos);
    // Compares everything to the end of the text, so a line break that got through from a name
    // would show as extra lines.
    EXPECT_EQ(text.substr(heading_end + 2), c.line + "\r\n\r\n\r\n");
    // The heading's wording depends on the threat's kind, so only the count that the cases share
    // is checked.
    EXPECT_NE(text.substr(header.size(), heading_end - header.size()).find("detected: 1"), std::string::npos);
  }
}

TEST_F(ScanLogTest, TheLogFolder) {
  kvtest::TempDir dir;
  // Records what the controller reports. It is declared before the controller, which keeps calling
  // it through a pointer, and so outlives it.
  struct View : ILogView {
    void LogRefresh(const std::vector<fs::path>& logs) override {
      ++refreshes;
      seen = logs.size();
    }
    void LogRegisterController(TLogController* c) override { controller = c; }
    int refreshes = 0;
    size_t seen = 0;
    TLogController* controller = nullptr;
  } view;
  kvtest::WriteFile(dir / "a.TXT", "x");
  kvtest::WriteFile(dir / "b.txt", "x");
  kvtest::WriteFile(dir / "c.log", "x");
  TLogController logs(&view, dir.path(), Facts);
  EXPECT_EQ(view.controller, &logs);
  ASSERT_EQ(logs.Count(), 1u);  // only ".txt", exactly so
  EXPECT_EQ(logs.List()[0], dir / "b.txt");
  // The constructor has already read the folder and refreshed the view; no call was needed to fill
  // the list.
  EXPECT_EQ(view.seen, 1u);

  // Saved and added at a scan's end; a second scan in the same second
  // writes the same file again.
  auto& log = logs.GetCurrentLog();
  log.SetDateTime(kStart);
  logs.Save(false);
  logs.Add(log);
  const fs::path file = dir / "kelvox-log-2015-03-18 (08-29-23).txt";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(logs.Count(), 2u);
  log.ObjectScanned = 99;
  logs.Save(false);
  EXPECT_NE(kvtest::ReadFile(file).find("Objects scanned: 99\r\n"), std::string::npos);
  logs.Add(dir / "absent.txt");  // ignored
  // Still two entries: neither the second Save under the same file name nor the absent path has
  // added one.
  EXPECT_EQ(logs.Count(), 2u);

  logs.Delete(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(logs.Count(), 1u);
  logs.DeleteAll();
  EXPECT_EQ(logs.Count(), 0u);
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  // DeleteAll leaves a file that was not in the list, even though it lies in the same folder.
  EXPECT_TRUE(fs::exists(dir / "a.TXT"));
  EXPECT_EQ(view.seen, 0u);

  // A log folder that cannot be written: the file-system error reaches the caller.
  TLogController nowhere(nullptr, dir / "absent-folder", Facts);
  // The folder is missing and Save does not create it. Constructing the controller on such a
  // folder, and with a null view, succeeds; the error comes only when something is saved.
  EXPECT_THROW(nowhere.Save(false), fs::filesystem_error);
}

TEST(ProgramInfo, Durations) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // At most two units are written, and units that are zero are skipped: 3605 gives 1 h 5 s without
  // minutes. A year counts as 365 days (31536000 s) and a month as 31 (2678400 s), so two months
  // and 61 s give "2 month 1 m". Zero and negative durations give an empty text.
  const Case cases[] = {{3725, "1 h 2 m"}, {3605, "1 h 5 s"}, {59, "59 s"}, {0, ""}, {90061, "1 day 1 h"},
                        {31536005, "1 year 5 s"}, {2678400 * 2 + 61, "2 month 1 m"}, {-5, ""}};
  for (const auto& c : cases) EXPECT_EQ(DurationToText(c.seconds), c.text) << c.seconds;
  const std::string version = GetVersionText();
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_NE(OperatingSystemDescription().find(", 64-bit Edition)"), std::string::npos);
  EXPECT_NE(GetUserNameText(), "");
}
