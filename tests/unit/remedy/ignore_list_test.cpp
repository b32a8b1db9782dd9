// The ignore list: "exclusions.dat" byte for byte, how entries are stored
// and matched, and damaged files read as far as they go.
#include "remedy/ignore_list.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using kv::IgnorePathForm;
using kv::TIgnoreItem;
using kv::TIgnoreListController;
using kv::TThreatCategory;
using C = kv::TThreatCategory;

namespace {

// An entry written out by hand from the file's table.
std::string Entry(uint8_t category, const std::u16string& value, const std::u16string* name = nullptr) {
  std::string out(1, static_cast<char>(category));
  auto text = [&](const std::u16string& t) {
    const uint32_t n = static_cast<uint32_t>(t.size() * 2);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
    for (char16_t c : t) {
      out += static_cast<char>(c & 0xff);
      out += static_cast<char>(c >> 8);
    }
  };
  text(value);
  if (name) text(*name);
  return out;
}

struct CountingView : kv::IIgnoreListView {
  void IgnoreListRefresh(const std::vector<TIgnoreItem>& list) override {
    ++refreshes;
    last_size = list.size();
  }
  void IgnoreListRegisterController(TIgnoreListController* c) override { controller = c; }
  int refreshes = 0;
  size_t last_size = 0;
  TIgnoreListController* controller = nullptr;
};

}  // namespace

TEST(IgnoreList, TheFileIsByteForByteTheEntries) {
  kvtest::TempDir dir;
  const fs::path file = dir / "exclusions.dat";
  {
    TIgnoreListController list(nullptr, file);
    EXPECT_TRUE(list.AddEntry(C::tcFile, "C:\\Tools\\\xc3\x84rger.EXE", ""));
    EXPECT_TRUE(list.AddEntry(C::tcFolder, "C:\\Tools", ""));
    EXPECT_TRUE(list.AddEntry(C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", ""));
    EXPECT_TRUE(list.AddEntry(C::tcRegName, "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Evil"));
    EXPECT_TRUE(list.AddEntry(C::tcRegName, "HKEY_CURRENT_USER\\Software\\X", ""));
  }
  const std::u16string evil = u"Evil", none;
  const std::string expected = Entry(190, u"c:\\tools\\\u00e4rger.exe") + Entry(191, u"c:\\tools\\") +
                               Entry(192, u"HKEY_LOCAL_MACHINE\\Software\\Evil\\") +
                               Entry(193, u"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", &evil) +
                               Entry(193, u"HKEY_CURRENT_USER\\Software\\X", &none);
  EXPECT_EQ(kvtest::ReadFile(file), expected);

  // A file written by hand reads back the same entries.
  kvtest::WriteFile(file, expected);
  TIgnoreListController back(nullptr, file);
  EXPECT_EQ(back.LoadProblem(), "");
  ASSERT_EQ(back.Count(), 5u);
  EXPECT_EQ(back.GetList()[0].Value(), "c:\\tools\\\xc3\xa4rger.exe");
  EXPECT_EQ(back.GetList()[3].ValueEx(), "Evil");
  EXPECT_EQ(back.GetList()[3].DisplayValueEx(), "Evil");
  EXPECT_EQ(back.GetList()[4].DisplayValueEx(), "(Default)");
  EXPECT_EQ(back.GetList()[2].DisplayValueEx(), "");
}

TEST(IgnoreList, EntriesAreStoredOnceAndMatchWhatTheyCover) {
  kvtest::TempDir dir;
  CountingView view;
  TIgnoreListController list(&view, dir / "exclusions.dat");
  EXPECT_EQ(view.controller, &list);
  EXPECT_TRUE(list.AddEntry(C::tcFile, "C:\\Tools\\a.exe", ""));
  EXPECT_FALSE(list.AddEntry(C::tcFile, "c:\\TOOLS\\A.EXE", ""));  // lower-cased: the same
  EXPECT_TRUE(list.AddEntry(C::tcFolder, "C:\\Tools\\", ""));
  EXPECT_TRUE(list.AddEntry(C::tcFolder, "/home/ann/Downloads", ""));
  EXPECT_TRUE(list.AddEntry(C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil", ""));
  EXPECT_FALSE(list.AddEntry(C::tcRegKey, "hkey_local_machine\\SOFTWARE\\evil\\", ""));  // keys: any case
  EXPECT_TRUE(list.AddEntry(C::tcRegName, "HKEY_CURRENT_USER\\Run", "Evil"));
  EXPECT_FALSE(list.AddEntry(C::tcRegName, "HKEY_CURRENT_USER\\RUN", "EVIL"));
  EXPECT_TRUE(list.AddEntry(C::tcRegName, "HKEY_CURRENT_USER\\Run", "Other"));
  EXPECT_EQ(list.Count(), 6u);
  EXPECT_EQ(list.GetList()[2].Value(), "/home/ann/Downloads/");  // a Linux path keeps its case

  auto covered = [&](C category, const std::string& value, const std::string& name = "") {
    for (const auto& item : list.GetList())
      if (item.Ignore(category, value, name)) return true;
    return false;
  };
  struct Case {
    C category;
    const char* value;
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {C::tcFile, "c:\\tools\\a.exe", "", true},
      {C::tcFile, "c:\\tools\\sub\\b.exe", "", true},        // below the folder
      {C::tcFolder, "c:\\tools\\sub\\", "", true},
      {C::tcFile, "c:\\toolsx\\a.exe", "", false},            // the folder entry ends with its delimiter
      {C::tcFile, "C:\\Tools\\b.exe", "", false},             // folders compare exactly: scanners pass lower case
      {C::tcFile, "/home/ann/Downloads/x", "", true},
      {C::tcFile, "/home/ann/downloads/x", "", false},        // on Linux, another folder
      {C::tcRegKey, "HKEY_LOCAL_MACHINE\\Software\\Evil\\", "", true},
      {C::tcRegKey, "hkey_local_machine\\software\\evil\\sub\\", "", true},
      {C::tcRegName, "HKEY_LOCAL_MACHINE\\Software\\Evil\\Sub", "v", true},  // values in a subkey
      {C::tcRegName, "HKEY_LOCAL_MACHINE\\Software\\Evil", "v", false},      // but not directly in the key
      {C::tcRegName, "hkey_current_user\\run", "evil", true},
      {C::tcRegName, "HKEY_CURRENT_USER\\Run", "Third", false},
      {C::tcMemory, "c:\\tools\\a.exe", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(covered(c.category, c.value, c.name), c.ignored) << c.value << " " << c.name;

  // Every change refreshed the view and saved; DeleteAll does so per entry.
  const int before = view.refreshes;
  list.DeleteAll();
  EXPECT_EQ(view.refreshes - before, 6);
  EXPECT_EQ(view.last_size, 0u);
  EXPECT_EQ(kvtest::ReadFile(dir / "exclusions.dat"), "");
  EXPECT_FALSE(list.Delete(0));
  TIgnoreListController empty(nullptr, dir / "exclusions.dat");  // an empty file is an empty list
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_EQ(empty.LoadProblem(), "");
}

// One spelling for every spelling of a path: Windows paths lexically and
// without case; Linux paths absolute, lexically, the existing folders
// resolved, in their own case.
TEST(IgnoreList, PathsAreKeptInOneCanonicalForm) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "real/Sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = fs::canonical(dir / "real").string();
  const std::string base = dir.path().string();
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    C category;
    std::string path;
    std::string form;
  };
  const Case cases[] = {
      {C::tcFolder, "C:\\Tools\\.\\Sub\\..\\", "c:\\tools"},
      {C::tcFile, "c:/TOOLS//a.EXE", "c:\\tools\\a.exe"},
      {C::tcFolder, "C:\\..\\..\\Windows", "c:\\windows"},  // ".." stops at the drive
      {C::tcFolder, "\\\\Server\\Share\\x", "\\\\server\\share\\x"},
      {C::tcFolder, "real/Sub", real + "/Sub"},
      {C::tcFolder, "./real//Sub/", real + "/Sub"},
      {C::tcFolder, base + "/../" + dir.path().filename().string() + "/real/Sub", real + "/Sub"},
      {C::tcFolder, "link/Sub", real + "/Sub"},
      {C::tcFile, "link/Sub/a.exe", real + "/Sub/a.exe"},
      {C::tcFile, "link", real.substr(0, real.rfind('/')) + "/link"},  // a file's own name stays: a link is a file
      {C::tcFile, "real/sub/A.exe", real + "/sub/A.exe"},                // what does not exist stays as written
  };
  for (const auto& c : cases) EXPECT_EQ(IgnorePathForm::Canonical(c.category, c.path), c.form) << c.path;
  fs::current_path(before);
}

TEST(IgnoreList, ADamagedFileKeepsTheEntriesBeforeTheDamageAndStaysUntilAChange) {
  kvtest::TempDir dir;
  const fs::path file = dir / "exclusions.dat";
  const std::string good = Entry(190, u"c:\\a.exe") + Entry(191, u"c:\\b\\");
  struct Case {
    const char* what;
    std::string bytes;
    size_t kept;
  };
  const Case cases[] = {
      {"cut inside a value", good + Entry(190, u"c:\\c.exe").substr(0, 9), 2},
      {"a length past the end", good + std::string("\xbe\xff\xff\xff\x7f", 5), 2},
      {"a negative length", good + std::string("\xbe\x00\x00\x00\x80", 5), 2},
      {"an odd length", std::string("\xbe\x03\x00\x00\x00xyz", 8) + good, 0},
      {"a value without its name", Entry(193, u"HKEY_USERS\\x"), 0},
      {"a category byte alone", good + "\xbe", 2},
  };
  for (const auto& c : cases) {
    kvtest::WriteFile(file, c.bytes);
    TIgnoreListController list(nullptr, file);
    EXPECT_EQ(list.Count(), c.kept) << c.what;
    EXPECT_NE(list.LoadProblem().find("damaged"), std::string::npos) << c.what;
    EXPECT_EQ(kvtest::ReadFile(file), c.bytes) << c.what;  // reading writes nothing
  }
  // A change writes what the list holds: the entries read, and the new one.
  TIgnoreListController list(nullptr, file);  // the last case: two entries and a stray byte
  list.AddEntry(C::tcFile, "/tmp/x", "");
  EXPECT_EQ(kvtest::ReadFile(file), good + Entry(190, u"/tmp/x"));
}

TEST(IgnoreList, NamesThatAreNotUtf8SurviveTheFile) {
  kvtest::TempDir dir;
  const std::string name = "/home/ann/bad\xff\xfe.exe";
  {
    TIgnoreListController list(nullptr, dir / "exclusions.dat");
    list.AddEntry(C::tcFile, name, "");
  }
  TIgnoreListController back(nullptr, dir / "exclusions.dat");
  ASSERT_EQ(back.Count(), 1u);
  EXPECT_EQ(back.GetList()[0].Value(), name);
  EXPECT_TRUE(back.GetList()[0].Ignore(C::tcFile, name, ""));
}

TEST(IgnoreList, RootNames) {
  EXPECT_EQ(TIgnoreListController::RootName("hklm"), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(TIgnoreListController::RootName("HKEY_CURRENT_USER"), "HKEY_CURRENT_USER");
  EXPECT_EQ(TIgnoreListController::RootName("HKU"), "HKEY_USERS");
  EXPECT_EQ(TIgnoreListController::RootName("HKXX"), std::nullopt);
  EXPECT_EQ(TIgnoreListController::FolderDelimiter("C:\\x"), '\\');
  EXPECT_EQ(TIgnoreListController::FolderDelimiter("\\\\server\\share"), '\\');
  EXPECT_EQ(TIgnoreListController::FolderDelimiter("/home"), '/');
}
