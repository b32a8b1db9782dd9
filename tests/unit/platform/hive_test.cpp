// Registry hives through hivex: the empty template, keys and values written
// and read back, damaged files refused, and commits that never leave a
// half-written hive.
#include "platform/offline/hive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/offline/empty_hive.h"
#include "platform/offline/offline_windows.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<pf::Hive> OpenOrFail(const fs::path& file, bool writable) {
  std::string error;
  auto hive = pf::Hive::Open(file, writable, error);
  EXPECT_TRUE(hive) << error;
  return hive;
}

// Every key and value, as text, depth first: what a reader sees.
std::string Dump(const pf::Hive& hive) {
  std::string out;
  std::function<void(pf::Hive::Node, const std::string&)> walk = [&](pf::Hive::Node n, const std::string& path) {
    for (const auto& v : hive.ValueNames(n)) out += path + "!" + v + "\n";
    for (const auto& k : hive.SubKeyNames(n)) walk(hive.Find(k, n), path + "\\" + k);
  };
  walk(hive.Root(), "");
  return out;
}

}  // namespace

TEST(Hive, TheEmptyTemplateOpensAndGrows) {
  kvtest::TempDir dir;
  const fs::path file = dir / "SOFTWARE";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error)) << error;
  EXPECT_EQ(fs::file_size(file), 8192u);
  auto hive = OpenOrFail(file, true);
  ASSERT_TRUE(hive);
  EXPECT_TRUE(hive->SubKeyNames(hive->Root()).empty());
  EXPECT_TRUE(hive->ValueNames(hive->Root()).empty());
  EXPECT_THROW(pf::EmptyHive(""), std::invalid_argument);
}

TEST(Hive, KeysAndValuesRoundTrip) {
  kvtest::TempDir dir;
  const fs::path file = dir / "NTUSER.DAT";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error));
  {
    auto hive = OpenOrFail(file, true);
    const auto run = hive->CreateKey("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_NE(run, 0u);
    ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("Evil", "C:\\Users\\Ann\\évil.exe -q")));
    ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("Expand", "%APPDATA%\\x.exe", true)));
    ASSERT_TRUE(hive->SetValue(run, pf::RegDwordValue("Count", 0xDEADBEEF)));
    ASSERT_TRUE(hive->SetValue(run, {"Blob", pf::RegType::kBinary, {0, 1, 2, 255}}));
    ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("", "default")));
    ASSERT_TRUE(hive->SetValue(run, pf::RegDwordValue("Count", 7)));  // replaced, not added
    ASSERT_NE(hive->CreateKey("Software\\Classes\\CLSID\\{0000-1}"), 0u);
    ASSERT_TRUE(hive->Commit().ok);
  }
  auto hive = OpenOrFail(file, false);
  ASSERT_TRUE(hive);
  const auto run = hive->Find("software\\MICROSOFT\\windows\\CurrentVersion\\run");  // case does not matter
  ASSERT_NE(run, 0u);
  EXPECT_EQ(hive->ValueNames(run).size(), 5u);
  EXPECT_EQ(pf::RegValueText(*hive->Value(run, "evil")), "C:\\Users\\Ann\\évil.exe -q");
  EXPECT_EQ(hive->Value(run, "Expand")->type, pf::RegType::kExpandString);
  EXPECT_EQ(hive->Value(run, "Count")->data, (std::vector<uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(hive->Value(run, "Blob")->data, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(pf::RegValueText(*hive->Value(run, "")), "default");
  EXPECT_FALSE(hive->Value(run, "Absent"));
  EXPECT_EQ(hive->Find("Software\\Absent"), 0u);
  EXPECT_EQ(hive->SubKeyNames(hive->Find("Software")), (std::vector<std::string>{"Classes", "Microsoft"}));
  // A hive opened for reading writes nothing.
  EXPECT_EQ(hive->CreateKey("Software\\New"), 0u);
  EXPECT_FALSE(hive->Commit().ok);
}

TEST(Hive, DamagedFilesAreRefusedOrReadWithoutHarm) {
  kvtest::TempDir dir;
  const fs::path good = dir / "good";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(good, error));
  {
    auto hive = OpenOrFail(good, true);
    for (int i = 0; i < 40; ++i) {
      const auto key = hive->CreateKey("Software\\Vendor" + std::to_string(i) + "\\Sub");
      ASSERT_TRUE(hive->SetValue(key, pf::RegStringValue("v", std::string(100, 'x'))));
    }
    ASSERT_TRUE(hive->Commit().ok);
  }
  kvtest::WriteFile(dir / "garbage", std::string(9000, 'G'));
  EXPECT_FALSE(pf::Hive::Open(dir / "garbage", false, error));
  EXPECT_NE(error.find("not a usable registry hive"), std::string::npos);
  EXPECT_FALSE(pf::Hive::Open(dir / "absent", false, error));

  // Cut short anywhere: refused, or read without a crash.
  const std::string bytes = kvtest::ReadFile(good);
  for (size_t cut = 0; cut < bytes.size(); cut += 509) {
    const fs::path part = dir / "part";
    kvtest::WriteFile(part, bytes.substr(0, cut));
    if (auto hive = pf::Hive::Open(part, false, error)) Dump(*hive);
  }
}

TEST(Hive, CommitReplacesTheFileWholeOrNotAtAll) {
  kvtest::TempDir dir;
  const fs::path file = dir / "SYSTEM";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error));
  auto hive = OpenOrFail(file, true);
  hive->CreateKey("ControlSet001\\Services\\Evil");
  ASSERT_TRUE(hive->Commit().ok);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary or backup left
  EXPECT_NE(OpenOrFail(file, false)->Find("ControlSet001\\Services\\Evil"), 0u);

  // A target that cannot be written: the commit fails and the hive on disk
  // is the one committed before.
  hive->CreateKey("ControlSet001\\Services\\Second");
  const auto failed = hive->Commit(dir / "absent-folder" / "SYSTEM");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_EQ(OpenOrFail(file, false)->Find("ControlSet001\\Services\\Second"), 0u);
}

namespace {

uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
void Set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The file offset of the key cell named `name` ("nk", an ASCII name). Cells
// start 8-byte aligned in the bins after the 4 KiB base block.
size_t KeyCell(const std::string& b, const std::string& name) {
  for (size_t at = 0x1000; at + 0x50 + name.size() <= b.size(); at += 8) {
    const auto size = static_cast<int32_t>(Get32(b, at));
    if (size < 0 && b.compare(at + 4, 2, "nk") == 0 && (Get32(b, at + 0x4C) & 0xFFFF) == name.size() &&
        b.compare(at + 0x50, name.size(), name) == 0)
      return at;
  }
  return 0;
}

}  // namespace

TEST(Hive, AKeyListThatLoopsIsNeitherACrashNorAHang) {
  kvtest::TempDir dir;
  const fs::path file = dir / "SOFTWARE";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error));
  {
    auto hive = OpenOrFail(file, true);
    ASSERT_TRUE(hive->SetValue(hive->CreateKey("Vendor\\Loop"), pf::RegStringValue("v", "x")));
    ASSERT_TRUE(hive->Commit().ok);
  }
  // Loop's subkey list becomes its parent's, which lists Loop itself.
  std::string bytes = kvtest::ReadFile(file);
  const size_t vendor = KeyCell(bytes, "Vendor"), loop = KeyCell(bytes, "Loop");
  ASSERT_NE(vendor, 0u);
  ASSERT_NE(loop, 0u);
  Set32(bytes, loop + 0x18, 1);                         // one subkey
  Set32(bytes, loop + 0x20, Get32(bytes, vendor + 0x20));  // the list that holds Loop
  kvtest::WriteFile(file, bytes);

  // hivex opens it (it checks cells, not the tree), so the walks above it
  // must cope.
  auto hive = pf::Hive::Open(file, false, error);
  ASSERT_TRUE(hive) << error;
  const auto node = hive->Find("Vendor\\Loop");
  ASSERT_NE(node, 0u);
  EXPECT_EQ(hive->SubKeyNames(node), std::vector<std::string>{"Loop"});
  EXPECT_NE(hive->Find("Vendor\\Loop\\Loop\\Loop"), 0u);  // any depth: one step at a time

  // Copying the tree (quarantine of a registry key) ends at its depth limit.
  kvtest::WriteWindowsVolume(dir / "win");
  fs::copy_file(file, dir / "win/Windows/System32/config/SOFTWARE", fs::copy_options::overwrite_existing);
  // The volume's own SOFTWARE is replaced by the looping one; ProfileList is
  // gone with it, which the system accepts.
  auto system = pf::OpenOfflineWindows(dir / "win", "", error);
  ASSERT_TRUE(system) << error;
  const auto saved = system->registry().SaveKeyTree(pf::RegRoot::kLocalMachine, "SOFTWARE\\Vendor", dir / "q.hiv");
  EXPECT_FALSE(saved.ok);
  EXPECT_NE(saved.error.find("cannot copy"), std::string::npos) << saved.error;
}

TEST(Hive, ANameThatIsNotValidUtf16IsSkippedAndNeverLostInACopy) {
  kvtest::TempDir dir;
  kvtest::WriteWindowsVolume(dir / "win");
  const fs::path file = dir / "win/Windows/System32/config/SOFTWARE";
  {
    auto hive = OpenOrFail(file, true);
    ASSERT_TRUE(hive->SetValue(hive->CreateKey("Vendor\\\xd0\x96\xd0\x96"), pf::RegStringValue("v", "x")));  // stored as UTF-16
    hive->CreateKey("Vendor\\Plain");
    ASSERT_TRUE(hive->Commit().ok);
  }
  // The first code unit of the name becomes a lone high surrogate.
  std::string bytes = kvtest::ReadFile(file);
  const size_t at = bytes.find(std::string("\x16\x04\x16\x04", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 0x00;
  bytes[at + 1] = static_cast<char>(0xD8);
  kvtest::WriteFile(file, bytes);

  auto hive = OpenOrFail(file, false);
  ASSERT_TRUE(hive);
  const auto vendor = hive->Find("Vendor");
  EXPECT_EQ(hive->SubKeyNames(vendor), std::vector<std::string>{"Plain"});  // readers skip it
  EXPECT_EQ(hive->SubKeyCount(vendor), 2u);                                // but it is counted
  std::string error;
  auto system = pf::OpenOfflineWindows(dir / "win", "", error);
  ASSERT_TRUE(system) << error;
  EXPECT_TRUE(system->registry().OpenKey(pf::RegRoot::kLocalMachine, "SOFTWARE\\Vendor\\Plain"));
  // A quarantine copy would lose the key it cannot name: it is refused.
  const auto saved = system->registry().SaveKeyTree(pf::RegRoot::kLocalMachine, "SOFTWARE\\Vendor", dir / "q.hiv");
  EXPECT_FALSE(saved.ok);
  EXPECT_NE(saved.error.find("cannot be read"), std::string::npos) << saved.error;
}

TEST(Hive, LookupsSeeKeysAddedAndDeletedSinceTheFirstLookup) {
  // Lookups go through an index of each key's children made at the first
  // lookup: keys added or deleted later must be seen all the same.
  kvtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(dir / "h", error)) << error;
  auto hive = pf::Hive::Open(dir / "h", true, error);
  ASSERT_TRUE(hive) << error;
  ASSERT_TRUE(hive->CreateKey("A\\B"));
  EXPECT_TRUE(hive->Find("a\\b"));
  EXPECT_FALSE(hive->Find("A\\C"));  // indexes A's children
  const auto c = hive->CreateKey("A\\C");
  ASSERT_TRUE(c);
  EXPECT_EQ(hive->Find("A\\C"), c);
  EXPECT_TRUE(hive->Find("A\\B"));
  ASSERT_TRUE(hive->DeleteKey(hive->Find("A\\B")));
  EXPECT_FALSE(hive->Find("A\\B"));
  EXPECT_EQ(hive->Find("a\\c"), c);
  EXPECT_EQ(hive->SubKeyNames(hive->Find("A")), std::vector<std::string>{"C"});
}

TEST(Hive, ManyValueChangesGrowTheHiveByWhatTheKeyHoldsOnce) {
  // hivex writes a key's whole value list, every value's data included, at
  // each value it sets or deletes, and never reuses the space it frees: 300
  // deletions beside a 64 KiB value once grew the hive by 300 copies of it.
  kvtest::TempDir dir;
  const fs::path file = dir / "SOFTWARE";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error)) << error;
  const std::string run_path = "Microsoft\\Windows\\CurrentVersion\\Run";
  const std::vector<uint8_t> blob(64 * 1024, 0xB5);
  {
    auto hive = OpenOrFail(file, true);
    const auto run = hive->CreateKey(run_path);
    ASSERT_TRUE(hive->SetValue(run, {"Blob", pf::RegType::kBinary, blob}));
    ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("Keep", "1")));
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("App" + std::to_string(i), "C:\\evil.exe")));
    ASSERT_TRUE(hive->Commit().ok);
  }
  const auto before = fs::file_size(file);
  {
    auto hive = OpenOrFail(file, true);
    const auto run = hive->Find(run_path);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(hive->DeleteValue(run, "app" + std::to_string(i))) << i;
    EXPECT_FALSE(hive->DeleteValue(run, "App0"));  // gone already
    // Reads see the changes before they are written.
    EXPECT_EQ(hive->ValueNames(run), (std::vector<std::string>{"Blob", "Keep"}));
    EXPECT_EQ(hive->ValueCount(run), 2u);
    EXPECT_FALSE(hive->Value(run, "App7"));
    ASSERT_TRUE(hive->SetValue(run, pf::RegStringValue("KEEP", "2")));  // replaced, its name as it was
    ASSERT_TRUE(hive->SetValue(run, pf::RegDwordValue("New", 7)));
    EXPECT_EQ(pf::RegValueText(*hive->Value(run, "keep")), "2");
    ASSERT_TRUE(hive->Commit().ok);
  }
  EXPECT_LE(fs::file_size(file), before + blob.size() + 16 * 1024);
  auto hive = OpenOrFail(file, false);
  const auto run = hive->Find(run_path);
  EXPECT_EQ(hive->ValueNames(run), (std::vector<std::string>{"Blob", "Keep", "New"}));
  EXPECT_EQ(hive->Value(run, "Blob")->data, blob);
  EXPECT_EQ(pf::RegValueText(*hive->Value(run, "Keep")), "2");
  EXPECT_EQ(hive->Value(run, "New")->data, (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST(Hive, ADeletedKeyTakesItsUnwrittenValuesWithIt) {
  kvtest::TempDir dir;
  const fs::path file = dir / "SOFTWARE";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error)) << error;
  {
    auto hive = OpenOrFail(file, true);
    const auto deep = hive->CreateKey("A\\B\\C");
    ASSERT_TRUE(hive->SetValue(deep, pf::RegStringValue("c", "1")));
    ASSERT_TRUE(hive->SetValue(hive->Find("A\\B"), pf::RegStringValue("b", "1")));
    ASSERT_TRUE(hive->SetValue(hive->Find("A"), pf::RegStringValue("a", "1")));
    ASSERT_TRUE(hive->DeleteKey(hive->Find("A\\B")));
    ASSERT_TRUE(hive->Commit().ok) << "a value of a deleted key was written";
  }
  auto hive = OpenOrFail(file, false);
  EXPECT_EQ(hive->Find("A\\B"), 0u);
  EXPECT_EQ(hive->ValueNames(hive->Find("A")), std::vector<std::string>{"a"});
}

TEST(Hive, AValueWhoseNameCannotBeReadIsNeverDroppedByAChangeBesideIt) {
  kvtest::TempDir dir;
  const fs::path file = dir / "SOFTWARE";
  std::string error;
  ASSERT_TRUE(pf::Hive::CreateEmpty(file, error)) << error;
  {
    auto hive = OpenOrFail(file, true);
    const auto key = hive->CreateKey("Vendor");
    ASSERT_TRUE(hive->SetValue(key, pf::RegStringValue("\xd0\x96\xd0\x96", "odd")));  // stored as UTF-16
    ASSERT_TRUE(hive->SetValue(key, pf::RegStringValue("Plain", "x")));
    ASSERT_TRUE(hive->Commit().ok);
  }
  // The name's first code unit becomes a lone high surrogate (in every
  // copy of it: freed cells may hold older ones).
  std::string bytes = kvtest::ReadFile(file);
  size_t copies = 0;
  for (size_t at = bytes.find(std::string("\x16\x04\x16\x04", 4)); at != std::string::npos;
       at = bytes.find(std::string("\x16\x04\x16\x04", 4), at + 4), ++copies) {
    bytes[at] = 0x00;
    bytes[at + 1] = static_cast<char>(0xD8);
  }
  ASSERT_NE(copies, 0u);
  kvtest::WriteFile(file, bytes);

  auto hive = OpenOrFail(file, true);
  const auto key = hive->Find("Vendor");
  ASSERT_EQ(hive->ValueCount(key), 2u);
  ASSERT_EQ(hive->ValueNames(key), std::vector<std::string>{"Plain"});
  // Rewriting the key's values would lose the one that cannot be named.
  EXPECT_FALSE(hive->DeleteValue(key, "Plain"));
  EXPECT_FALSE(hive->SetValue(key, pf::RegStringValue("New", "y")));
  ASSERT_TRUE(hive->Commit().ok);
  auto back = OpenOrFail(file, false);
  EXPECT_EQ(back->ValueCount(back->Find("Vendor")), 2u);
}
