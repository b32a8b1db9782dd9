// The engine binding's place folders: the engine opens no system, so
// TVirusChecker computes the folder values of the inspected system and hands
// them over before a load (the local host's until another system is named).
#include "scan/virus_checker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/core.h"
#include "platform/inspected_system.h"
#include "platform/offline/offline_windows.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace fs = std::filesystem;
using kv::TVirusChecker;

namespace {

struct Expansion {
  std::string item, item86;
  std::vector<std::string> list;
};

Expansion AddonPlace(uint32_t index) {
  const TPlaceItemRec* rec = nullptr;
  if (!TVirusChecker::GetPlaceAddon(index, &rec) || !rec) return {"(no record)", "", {}};
  return {rec->item, rec->item86, {rec->item_list, rec->item_list + rec->item_list_count}};
}

// The local host's AppData: the XDG configuration folder.
std::string LocalAppData() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string home_dir = home && *home ? home : ::getpwuid(::geteuid())->pw_dir;
  return config && *config == '/' ? config : home_dir + "/.config";
}

}  // namespace

TEST(VirusChecker, PlaceRulesExpandWithTheLocalHostUntilAnotherSystemIsNamed) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "db");
  kvtest::WriteArchive(dir / "db/dbaddon.kvb", {kvtest::TextEntry("pl",
                                                                  "12000100|%appdata%\\evil\\run\n"
                                                                  "12000100|%localappdata%\\x.exe\n"
                                                                  "12000200|%programfiles%\\evil\n"
                                                                  "12000100|%tasks%\\evil.job\n")});
  TVirusChecker::Configure(dir / "db", nullptr);
  ASSERT_EQ(TVirusChecker::LoadNow(), "");
  ASSERT_EQ(TVirusChecker::GetPlaceAddonAmount(), 4u);
  EXPECT_EQ(AddonPlace(0).item, LocalAppData() + "\\evil\\run");

  // An offline installation: its users' folders, from the next load on.
  kvtest::WriteWindowsVolume(dir / "volume");
  std::string error;
  const auto offline = kv::platform::OpenOfflineWindows(dir / "volume", "", error);
  ASSERT_TRUE(offline) << error;
  ASSERT_EQ(TVirusChecker::InspectSystem(*offline), "");
  EXPECT_EQ(AddonPlace(0).item, LocalAppData() + "\\evil\\run");
  ASSERT_EQ(TVirusChecker::LoadNow("dbaddon.kvb"), "");
  EXPECT_EQ(AddonPlace(0).item, "c:\\users\\ann\\appdata\\roaming\\evil\\run");
  EXPECT_EQ(AddonPlace(0).list, std::vector<std::string>{"c:\\users\\bob\\appdata\\roaming\\evil\\run"});
  EXPECT_EQ(AddonPlace(2).item, "c:\\program files\\evil");
  EXPECT_EQ(AddonPlace(2).item86, "c:\\program files (x86)\\evil");

  // Every list reaches the engine; LocalLow only from Windows 6 on.
  kv::PlaceFolders folders;
  folders.single86["%programfiles%"] = "c:\\pf86";
  folders.per_user["Local AppData"] = {"c:\\local"};
  folders.per_user["LocalLow"] = {"c:\\low"};
  folders.system_dir = "c:\\sys";
  folders.windows_dir = "c:\\win";
  folders.system86_dir = "c:\\sys86";
  for (const bool windows6 : {true, false}) {
    folders.windows6 = windows6;
    ASSERT_EQ(TVirusChecker::SetPlaceFolders(folders), "");
    ASSERT_EQ(TVirusChecker::LoadNow(), "");
    EXPECT_EQ(AddonPlace(0).item, "%appdata%\\evil\\run");
    EXPECT_EQ(AddonPlace(1).item, "c:\\local\\x.exe");
    EXPECT_EQ(AddonPlace(1).list, windows6 ? std::vector<std::string>{"c:\\low\\x.exe"} : std::vector<std::string>{});
    EXPECT_EQ(AddonPlace(2).item, "\\evil");
    EXPECT_EQ(AddonPlace(2).item86, "c:\\pf86\\evil");
    EXPECT_EQ(AddonPlace(3).item, "c:\\sys\\tasks\\evil.job");
    EXPECT_EQ(AddonPlace(3).item86, "c:\\sys86\\tasks\\evil.job");
    EXPECT_EQ(AddonPlace(3).list, std::vector<std::string>{"c:\\win\\tasks\\evil.job"});
  }

  // The local host named again (this process's other tests expect it).
  ASSERT_EQ(TVirusChecker::InspectSystem(*kv::platform::OpenLocalSystem()), "");
  ASSERT_EQ(TVirusChecker::LoadNow(), "");
  EXPECT_EQ(AddonPlace(0).item, LocalAppData() + "\\evil\\run");
}
