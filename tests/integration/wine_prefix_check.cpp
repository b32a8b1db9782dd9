// A Wine prefix made by wineboot, read as an inspected system; run by
// wine_prefix_test.sh, which makes the prefix, hands over its path in
// KV_WINE_PREFIX and lets Wine itself check what is written here.
//
//   KV_WINE_STEP=read   read the prefix, then write a Run value and delete
//                       the one Wine wrote
//   KV_WINE_STEP=busy   a Wine server runs on the prefix: nothing is written
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>

#include "platform/offline/offline_windows.h"
#include "platform/offline/hive.h"
#include "platform/offline/wine_registry.h"

namespace pf = kv::platform;
namespace fs = std::filesystem;
using pf::RegRoot;

namespace {

const std::string kUserRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::unique_ptr<pf::InspectedSystem> OpenPrefix() {
  std::string error;
  auto system = pf::OpenOfflineWindows(Env("KV_WINE_PREFIX"), "", error);
  EXPECT_TRUE(system) << error;
  return system;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Step(const char* name) { return Env("KV_WINE_STEP") == name; }

}  // namespace

TEST(WinePrefix, ReadsWhatWinebootMade) {
  if (!Step("read")) GTEST_SKIP() << "another step";
  auto system = OpenPrefix();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->Kind(), pf::SystemKind::kWinePrefix);
  for (const auto& s : system->Sources()) EXPECT_EQ(s.state, "ok") << s.what;

  // The user is the one who ran wineboot.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw);
  ASSERT_EQ(system->Users().size(), 1u);
  EXPECT_EQ(system->CurrentUser(), pw->pw_name);
  const std::string profile = "C:\\users\\" + std::string(pw->pw_name);
  auto& files = system->files();
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProfile), profile);
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), profile + "\\AppData\\Roaming");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProgramFiles), "C:\\Program Files");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProgramFilesX86), "C:\\Program Files (x86)");
  // Known folders and Windows' own files map onto the prefix's drive_c.
  const auto notepad = files.HostPath(*files.Folder(pf::KnownFolder::kSystem) + "\\notepad.exe");
  ASSERT_TRUE(notepad);
  EXPECT_TRUE(fs::is_regular_file(*notepad)) << *notepad;
  EXPECT_TRUE(fs::is_directory(*files.HostPath(profile)));

  // Run keys: the one Wine's own reg.exe wrote before this step.
  const auto run = system->registry().OpenKey(RegRoot::kCurrentUser, kUserRun);
  ASSERT_TRUE(run);
  auto made = run->Value("WineMade");
  ASSERT_TRUE(made);
  EXPECT_EQ(pf::RegValueText(*made), "C:\\windows\\notepad.exe");
  EXPECT_TRUE(system->registry().OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
  // Services of the current control set, with their image paths.
  const auto services = system->services().List();
  EXPECT_GT(services.size(), 5u);
  size_t with_image = 0;
  for (const auto& s : services) with_image += !s.image_path.empty();
  EXPECT_GT(with_image, 5u);
  // Hundreds of classes; in-process servers of Wine's own.
  const auto clsid = system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID");
  ASSERT_TRUE(clsid);
  EXPECT_GT(clsid->SubKeyNames().size(), 300u);
  size_t servers = 0;
  for (const auto& id : clsid->SubKeyNames()) {
    if (auto k = system->registry().OpenKey(RegRoot::kClassesRoot, "CLSID\\" + id + "\\InprocServer32"))
      if (auto v = k->Value(""); v && !pf::RegValueText(*v).empty()) ++servers;
    if (servers > 100) break;
  }
  EXPECT_GT(servers, 100u);
  // The 32-bit view reads Wow6432Node, whose keys a 64-bit prefix links to
  // the 64-bit ones.
  const std::string app_paths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
  const auto paths64 = system->registry().OpenKey(RegRoot::kLocalMachine, app_paths);
  const auto paths32 = system->registry().OpenKey(RegRoot::kLocalMachine, app_paths, pf::RegView::k32);
  ASSERT_TRUE(paths64);
  ASSERT_TRUE(paths32);
  EXPECT_FALSE(paths64->SubKeyNames().empty());
  EXPECT_EQ(paths32->SubKeyNames(), paths64->SubKeyNames());

  // Read and written back unchanged, every file comes out byte for byte.
  for (const char* name : {"system.reg", "user.reg", "userdef.reg"}) {
    const fs::path file = fs::path(Env("KV_WINE_PREFIX")) / name;
    std::string error;
    auto reg = pf::WineRegistryFile::Open(file, false, error);
    ASSERT_TRUE(reg) << error;
    EXPECT_EQ(reg->Warning(), "") << name;
    EXPECT_TRUE(reg->Serialize() == ReadAll(file)) << name;
  }

  // Write for Wine to read: a new Run value, and the one it made removed.
  auto& reg = system->registry();
  ASSERT_TRUE(reg.SetValue(RegRoot::kCurrentUser, kUserRun, pf::RegStringValue("KvMade", "C:\\k\u00e9y \"x\".exe")).ok);
  ASSERT_TRUE(reg.DeleteValue(RegRoot::kCurrentUser, kUserRun, "WineMade").ok);
  ASSERT_TRUE(reg.SetValue(RegRoot::kLocalMachine, "SOFTWARE\\KvSweeperTest\\Deep\\Key", pf::RegDwordValue("Seven", 7)).ok);
}

TEST(WinePrefix, NothingIsWrittenWhileWineRuns) {
  if (!Step("busy")) GTEST_SKIP() << "another step";
  EXPECT_TRUE(pf::WineServerRunning(Env("KV_WINE_PREFIX")));
  auto system = OpenPrefix();
  ASSERT_TRUE(system);
  const fs::path user = fs::path(Env("KV_WINE_PREFIX")) / "user.reg";
  const std::string before = ReadAll(user);
  const auto r = system->registry().SetValue(RegRoot::kCurrentUser, kUserRun, pf::RegStringValue("Busy", "x"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Wine is running"), std::string::npos) << r.error;
  EXPECT_TRUE(ReadAll(user) == before);
}
