// Command lines and registered file names turned into files, on an offline
// Windows volume and on the local host.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/offline/offline_windows.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;

namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::WriteWindowsVolume(dir.path());
    for (const char* f : {"Windows/System32/svchost.exe", "Windows/notepad.exe", "Windows/a.dll",
                          "Program Files/Up/up.exe", "Program Files (x86)/Old/old.exe", "Tools/tool.bat"}) {
      std::filesystem::create_directories((dir / f).parent_path());
      kvtest::WriteFile(dir / f, "MZ");
    }
    std::string error;
    system = pf::OpenOfflineWindows(dir.path(), "", error);
    ASSERT_TRUE(system) << error;
  }
  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
};

}  // namespace

TEST(CommandLine, ParametersOfACommandLine) {
  struct Case {
    const char* line;
    int index;
    bool remove_quotes;
    const char* param;
  } cases[] = {
      {"a b c", 0, false, "a"},
      {"a b c", 1, false, "b"},
      {"a b c", 3, false, ""},
      {"\"C:\\Program Files\\x.exe\" -q", 0, false, "\"C:\\Program Files\\x.exe\""},
      {"\"C:\\Program Files\\x.exe\" -q", 0, true, "C:\\Program Files\\x.exe"},
      {"\"C:\\Program Files\\x.exe\" -q", 1, true, "-q"},
      {"  \"\"x y", 0, false, "x"},         // leading blanks and quote pairs are skipped
      {"a\"b c\"d e", 0, true, "ab cd"},    // a quoted part holds blanks
      {"\tx\ty", 1, false, "y"},
      {"", 0, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pf::GetParams(c.line, c.index, c.remove_quotes), c.param) << c.line << " #" << c.index;
}

TEST_F(CommandLineTest, FileNamesAsTheSystemWouldFindThem) {
  struct Case {
    const char* name;
    uint32_t access;
    bool extension;
    const char* found;
  } cases[] = {
      {"notepad", 0, true, "C:\\Windows\\notepad.exe"},             // the Windows folder, with PATHEXT
      {"svchost.exe", 0, true, "C:\\Windows\\System32\\svchost.exe"},  // the system folder first
      {"notepad", 0, false, "notepad"},                               // no extension search: as given
      {"tool", 0, true, "C:\\Tools\\tool.bat"},                       // a folder of PATH
      {"C:\\Program Files\\Up\\up", 0, true, "C:\\Program Files\\Up\\up.exe"},
      {"C:\\Program Files\\Up\\absent.exe", 0, true, "C:\\Program Files\\Up\\absent.exe"},
      {"%ProgramFiles%\\Up\\up.exe", 0, true, "C:\\Program Files\\Up\\up.exe"},
      // The 32-bit view names the 32-bit folders.
      {"%SystemRoot%\\System32\\svchost.exe", pf::kAccessWow64_32Key, false, "C:\\Windows\\SysWOW64\\svchost.exe"},
      {"%ProgramFiles%\\Old\\old.exe", pf::kAccessWow64_32Key, true, "C:\\Program Files (x86)\\Old\\old.exe"},
      {"absent.exe", 0, true, "absent.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pf::SearchNormalizedFullPath(*system, c.name, c.access, c.extension), c.found) << c.name;
}

TEST_F(CommandLineTest, CommandLinesReducedToTheirFile) {
  struct Case {
    const char* line;
    const char* file;
  } cases[] = {
      {"\"C:\\Program Files\\Up\\up.exe\" /q", "C:\\Program Files\\Up\\up.exe"},
      {"C:\\Program Files\\Up\\up.exe -x --y", "C:\\Program Files\\Up\\up.exe"},  // the shortest existing prefix
      {"C:/Windows/notepad.exe /s", "C:\\Windows\\notepad.exe"},
      {"C:\\Windows\\notepad.exe \"arg\"", "C:\\Windows\\notepad.exe"},
      {"  \"C:\\a b\\x.exe  ", "C:\\a b\\x.exe"},  // no closing quote: to the end, trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(pf::TrimParam(*system, c.line, 0, true), c.file) << c.line;

  struct Service {
    const char* image;
    const char* file;
  } services[] = {
      {"\\??\\C:\\Windows\\evil.sys", "C:\\Windows\\evil.sys"},
      {"\\systemroot\\system32\\drivers\\x.sys", "C:\\Windows\\system32\\drivers\\x.sys"},
      {"\\SystemRoot\\x.sys", "\\SystemRoot\\x.sys"},  // only the lower-case form, as Windows writes it
      {"\"\\??\\C:\\a b\\x.exe\" -k", "\"C:\\a b\\x.exe\" -k"},
      {"", ""},
  };
  for (const auto& s : services) EXPECT_EQ(pf::NormalizeServiceFileName(*system, s.image), s.file) << s.image;
}

TEST_F(CommandLineTest, FilesACommandLineRefersTo) {
  std::vector<std::string> sl;
  // A line without quotes that names one file whole.
  EXPECT_FALSE(pf::GetFilesFromParams(*system, "C:\\Program Files\\Up\\up.exe", sl, 0, false));
  EXPECT_EQ(sl, std::vector<std::string>{"C:\\Program Files\\Up\\up.exe"});
  EXPECT_TRUE(pf::GetFilesFromParams(*system, "C:\\Program Files\\Up\\up.exe", sl, 0, true));
  // A DLL with its entry point after a comma: the piece after "," is skipped.
  EXPECT_FALSE(pf::GetFilesFromParams(*system, "rundll32.exe C:\\Windows\\a.dll,Entry", sl, 0, false));
  EXPECT_EQ(sl, std::vector<std::string>{"C:\\Windows\\a.dll"});
  // Two files joined by "&".
  EXPECT_TRUE(pf::GetFilesFromParams(*system, "cmd C:\\Windows\\a.dll&notepad", sl, 0, false));
  EXPECT_EQ(sl, (std::vector<std::string>{"C:\\Windows\\a.dll", "C:\\Windows\\notepad.exe"}));
  // Nothing that exists: the whole line, and false.
  EXPECT_FALSE(pf::GetFilesFromParams(*system, "absent.exe -x", sl, 0, true));
  EXPECT_EQ(sl, std::vector<std::string>{"absent.exe -x"});
  EXPECT_FALSE(pf::GetFilesFromParams(*system, "", sl, 0, true));
  EXPECT_TRUE(sl.empty());
}

TEST(CommandLine, OnTheLocalHost) {
  const auto local = pf::OpenLocalSystem();
  const std::string ls = pf::SearchNormalizedFullPath(*local, "ls", 0, true);
  EXPECT_TRUE(ls == "/usr/bin/ls" || ls == "/bin/ls") << ls;  // found through PATH
  EXPECT_EQ(pf::TrimParam(*local, "/usr/bin/env -i x", 0, true), "/usr/bin/env");
  EXPECT_EQ(pf::SearchNormalizedFullPath(*local, "/absent/x", 0, true), "/absent/x");
}
