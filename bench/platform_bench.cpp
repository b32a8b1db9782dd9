// The inspected system's costs that a scan pays up front:
//  - opening an offline Windows installation with three profiles whose hives
//    hold a few MiB, and computing every folder list the place rules use
//    (goal: under 0.2 s);
//  - the same for a Wine prefix the size of a freshly booted one;
//  - loading 100,000 place rules with their folder variables expanded
//    (goal: under 1 s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scan/place_folders.h"
#include "engine/db/place_item.h"
#include "lib/stream.h"
#include "platform/offline/offline_windows.h"
#include "platform/offline/wine_registry.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace {

// A fixture that cannot be built would measure nothing: stop at once.
void Must(bool ok) {
  if (!ok) std::abort();
}
void Must(const kv::platform::Result& result) { Must(result.ok); }

// The tests' installation with a third profile and a few MiB of keys in
// each hive, as a used machine has.
const std::filesystem::path& Volume() {
  static kvtest::TempDir dir;
  static const bool built = [] {
    kvtest::WriteWindowsVolume(dir.path());
    std::string error;
    for (const char* hive : {"Windows/System32/config/SOFTWARE", "Users/Ann/NTUSER.DAT", "Users/bob/NTUSER.DAT"}) {
      auto h = kv::platform::Hive::Open(dir / hive, true, error);
      for (int i = 0; i < 6000; ++i) {
        const auto key = h->CreateKey("Software\\Vendor" + std::to_string(i % 300) + "\\App" + std::to_string(i));
        Must(h->SetValue(key, kv::platform::RegStringValue("Path", "C:\\Program Files\\App" + std::to_string(i) +
                                                                  "\\" + std::string(200, 'x'))));
      }
      Must(h->Commit());
    }
    // A third profile.
    auto sw = kv::platform::Hive::Open(dir / "Windows/System32/config/SOFTWARE", true, error);
    const auto p = sw->CreateKey("Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-7-1003");
    Must(sw->SetValue(p, kv::platform::RegStringValue("ProfileImagePath", "C:\\Users\\Carol")));
    Must(sw->Commit());
    kvtest::WriteHive(dir / "Users/Carol/NTUSER.DAT",
                      {kvtest::ExpandStr("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                                         "AppData", "%USERPROFILE%\\AppData\\Roaming")});
    std::filesystem::create_directories(dir / "Users/Carol/AppData/Roaming");
    return true;
  }();
  (void)built;
  return dir.path();
}

// Opens the offline system at `root` and computes every folder list, once
// per iteration.
void OpenAndListFolders(benchmark::State& state, const std::filesystem::path& root) {
  for (auto _ : state) {
    std::string error;
    auto system = kv::platform::OpenOfflineWindows(root, "", error);
    if (!system) {
      state.SkipWithError(error.c_str());
      break;
    }
    auto folders = kv::PlaceFoldersOf(*system);
    benchmark::DoNotOptimize(folders.per_user.size());
  }
}

void BM_OpenOfflineSystemAndFolderLists(benchmark::State& state) { OpenAndListFolders(state, Volume()); }
BENCHMARK(BM_OpenOfflineSystemAndFolderLists)->Unit(benchmark::kMillisecond);

// The tests' Wine prefix grown to a freshly booted prefix's size: about
// 9,000 keys and 45,000 values in system.reg (1.6 MiB).
const std::filesystem::path& WinePrefix() {
  static kvtest::TempDir dir;
  static const bool built = [] {
    kvtest::WriteWinePrefix(dir / "prefix");
    std::string error;
    auto reg = kv::platform::WineRegistryFile::Open(dir / "prefix/system.reg", true, error);
    for (int i = 0; i < 9000; ++i) {
      const auto key = reg->CreateKey("Software\\Classes\\CLSID\\{" + std::to_string(i) + "}\\InprocServer32");
      for (int v = 0; v < 5; ++v)
        Must(reg->SetValue(key, kv::platform::RegStringValue("V" + std::to_string(v), "C:\\windows\\system32\\x" +
                                                                                    std::to_string(i) + ".dll")));
    }
    Must(reg->Commit());
    return true;
  }();
  (void)built;
  return dir.path();
}

void BM_OpenWinePrefixAndFolderLists(benchmark::State& state) {
  const auto root = WinePrefix() / "prefix";
  OpenAndListFolders(state, root);
  state.counters["system.reg bytes"] = static_cast<double>(std::filesystem::file_size(root / "system.reg"));
}
BENCHMARK(BM_OpenWinePrefixAndFolderLists)->Unit(benchmark::kMillisecond);

void BM_LoadPlaceRules100k(benchmark::State& state) {
  std::string error;
  auto system = kv::platform::OpenOfflineWindows(Volume(), "", error);
  auto folders = std::make_shared<const kv::PlaceFolders>(kv::PlaceFoldersOf(*system));
  const char* places[] = {"12000100|%appdata%\\evil%d\\run.exe", "12000200|%programfiles%\\Evil%d",
                          "12000000|HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run!Evil%d",
                          "12000100|%localappdata%\\temp\\x%d.exe", "12000300|HKCU\\Software\\Evil%d"};
  std::string text;
  char line[160];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(line, sizeof line, places[i % 5], i);
    text += line;
    text += "\n";
  }
  kv::TPlaceItem table(0);
  table.SetFolders(folders);
  for (auto _ : state) {
    kv::TMemoryStream stream(kvtest::Bytes(text));
    table.Load(stream);
    benchmark::DoNotOptimize(table.Count());
  }
}
BENCHMARK(BM_LoadPlaceRules100k)->Unit(benchmark::kMillisecond);

}  // namespace
