// What a scan found is what a clean removes: a real scan (the bundled
// database finds the EICAR text), then the clean action, with the found
// file's folder swapped for a link or the file rewritten in between. The
// change is made at a fixed point, deterministically: when the finding is
// stored (after the check, before the clean) or when its backup record is
// put in place (after the backup, before the removal).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/offline/offline_windows.h"
#include "remedy/quarantine.h"
#include "remedy/threat_removal.h"
#include "scan/scanner_controller.h"
#include "scan/system_scanners.h"
#include "lib/thread_factory.h"
#include "scan/virus_checker.h"
#include "tests/support/removal_support.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace fs = std::filesystem;
using namespace kv;
using namespace std::chrono_literals;

namespace {

struct View : IScannerView {
  void ScannerUpdateProgress(const std::string&, int) override {}
  void ScannerUpdateThreatCount(int) override {}
  void ScannerUpdateTimeElapsed(int64_t) override {}
  void ScannerUpdateState(TScannerState s, uint8_t) override { state = s; }
  void ScannerUpdateStateCaption(int) override {}
  void ScannerSetProgressMax(int) override {}
  void ScannerFillResults(const TThreatStorageController::List&) override {}
  void ScannerRegisterController(TScannerController*) override {}
  bool Ended() const { return state == TScannerState::ssFinished || state == TScannerState::ssAborted; }
  TScannerState state = TScannerState::ssStarted;
};

// The quarantine's disk, running `action` once, when the first record file
// is renamed into place: the backup is complete, the removal not begun.
class ActingDisk : public QuarantineDisk {
 public:
  std::function<void()> action;
  int Rename(const fs::path& from, const fs::path& to) override {
    const int r = QuarantineDisk::Rename(from, to);
    if (r == 0 && to.extension() == ".data" && action) std::exchange(action, nullptr)();
    return r;
  }
};

enum class When { kFound, kBackedUp };

struct Case {
  const char* name;
  When when;
  // What happens to the found file `found` (in folder `folder`); `outside`
  // is a folder beside the scanned tree holding a clean file of the same
  // name.
  void (*change)(const fs::path& folder, const fs::path& found, const fs::path& outside);
  bool removed;
};

void SwapFolderForLink(const fs::path& folder, const fs::path&, const fs::path& outside) {
  fs::rename(folder, fs::path(folder.string() + ".real"));  // the threat stays, elsewhere
  fs::create_directory_symlink(outside, folder);
}

void OverwriteInPlace(const fs::path&, const fs::path& found, const fs::path&) {
  kvtest::WriteFile(found, "clean text");  // the same file, truncated and rewritten
}

void ReplaceByRename(const fs::path& folder, const fs::path& found, const fs::path&) {
  kvtest::WriteFile(folder / "other", "clean text");
  fs::rename(folder / "other", found);
}

void SwapFileForLink(const fs::path&, const fs::path& found, const fs::path& outside) {
  fs::remove(found);
  fs::create_symlink(outside / found.filename(), found);
}

const Case kCases[] = {
    {"nothing changes", When::kFound, nullptr, true},
    {"folder swapped for a link after the check", When::kFound, SwapFolderForLink, false},
    {"overwritten with clean bytes after the check", When::kFound, OverwriteInPlace, false},
    {"replaced by another file after the check", When::kFound, ReplaceByRename, false},
    {"file swapped for a link after the check", When::kFound, SwapFileForLink, false},
    {"folder swapped for a link after the backup", When::kBackedUp, SwapFolderForLink, false},
    {"overwritten with clean bytes after the backup", When::kBackedUp, OverwriteInPlace, false},
    {"file swapped for a link after the backup", When::kBackedUp, SwapFileForLink, false},
};

}  // namespace

TEST(CleanAfterScan, WhatWasCheckedIsWhatIsRemoved) {
  ::setenv("LC_ALL", "C", 1);
  EventLoop loop;
  TVirusChecker::Configure(KV_BUNDLED_DB, &loop);
  if (!TVirusChecker::FirstLoadDone()) TVirusChecker::Load();
  auto system = platform::OpenLocalSystem();
  kvtest::RecordingLogger log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const fs::path tree = dir / "tree", folder = tree / "d", found = folder / "eicar.com", outside = dir / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    kvtest::WriteFile(found, kvtest::Eicar());
    kvtest::WriteFile(outside / "eicar.com", "clean text");

    View view;
    TSettingsModel settings;
    TThreatStorageController storage(nullptr);
    TIgnoreListController ignore(nullptr, dir / "exclusions.dat");
    TScannerController controller(&view, loop, *system);
    controller.SetIgnoreListController(&ignore);
    controller.SetSettingsController(&settings);
    controller.SetThreatStorageController(&storage);
    if (c.when == When::kFound && c.change) storage.OnStored = [&](const TThreatBaseItem&) { c.change(folder, found, outside); };
    controller.Scan(std::vector<std::string>{tree.string()});
    loop.RunFor(30s, [&] { return view.Ended(); });
    if (controller.ScanEngine()) controller.ScanEngine()->StopAndWait(10s);
    ASSERT_EQ(storage.GetCount(), 1u);

    ActingDisk disk;
    if (c.when == When::kBackedUp && c.change) disk.action = [&] { c.change(folder, found, outside); };
    TQuarantineModel model(nullptr, dir / "Quarantine", *system, disk);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system, &log);
    const auto removals = RemoveThreats({storage.GetList()[0].get()}, quarantine, cleaner, false);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].removed, c.removed) << removals[0].why;
    if (!c.removed) {
      EXPECT_EQ(removals[0].why, kChangedSinceChecked);
      // The removal log says so, under the threat's own item.
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "end failed"), log.lines.end());
      EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
        return line.find("changed since it was checked") != std::string::npos;
      }));
    }
    log.lines.clear();
    // The clean file outside the tree is never touched.
    EXPECT_EQ(kvtest::ReadFile(outside / "eicar.com"), "clean text");
    // Whatever the quarantine keeps is the threat, never clean bytes.
    for (const auto& item : model.Items()) {
      std::string kept;
      ExtractContent(model.Folder() / item->FileNameContent(), ContentEntryName(*item),
                     [&](const uint8_t* p, size_t n) { kept.append(reinterpret_cast<const char*>(p), n); });
      EXPECT_EQ(kept, kvtest::Eicar());
    }
    if (c.removed) {
      EXPECT_FALSE(fs::exists(found));
      EXPECT_EQ(model.Count(), 1u);
    } else if (c.change == SwapFolderForLink) {
      EXPECT_EQ(kvtest::ReadFile(tree / "d.real/eicar.com"), kvtest::Eicar());  // the threat stays where it went
    } else if (c.change == OverwriteInPlace) {
      EXPECT_EQ(kvtest::ReadFile(found), "clean text");
    }
    if (!c.removed && c.when == When::kFound) {
      EXPECT_EQ(model.Count(), 0u);  // nothing backed up
    }
  }
}

TEST(CleanAfterScan, ASystemScannersFileIsRemovedOnlyAsItWasChecked) {
  // An autorun of an offline volume names an infected file: the finding
  // carries what the engine read (its digest), and a file rewritten
  // before the clean is left, the autorun value with it.
  EventLoop loop;
  TVirusChecker::Configure(KV_BUNDLED_DB, &loop);
  if (!TVirusChecker::FirstLoadDone()) TVirusChecker::Load();
  TVirusChecker::WaitForDatabase();
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewritten after the scan" : "unchanged");
    kvtest::TempDir dir;
    kvtest::WriteWindowsVolume(dir / "volume");
    fs::create_directories(dir / "volume/Program Files/Evil");
    kvtest::WriteFile(dir / "volume/Program Files/Evil/evil.exe", kvtest::Eicar());
    std::string error;
    auto system = platform::OpenOfflineWindows(dir / "volume", "", error);
    ASSERT_TRUE(system) << error;
    ASSERT_TRUE(system->registry()
                    .SetValue(platform::RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                              platform::RegStringValue("Evil", "\"C:\\Program Files\\Evil\\evil.exe\" /q"))
                    .ok);
    TAutorunScanner scanner(*system);
    scanner.ScanOptions = 0x102FF;
    std::vector<std::unique_ptr<TThreatBaseItem>> found;
    scanner.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) { found.push_back(std::move(t)); };
    scanner.Scan();
    std::vector<const TThreatBaseItem*> threats;
    const TThreatFileItem* file = nullptr;
    for (const auto& t : found) {
      threats.push_back(t.get());
      if (typeid(*t) == typeid(TThreatFileItem)) file = static_cast<const TThreatFileItem*>(t.get());
    }
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Checked && file->Checked->known);
    EXPECT_EQ(file->Checked->md5, MD5OfString(kvtest::Eicar()));
    if (rewrite) kvtest::WriteFile(dir / "volume/Program Files/Evil/evil.exe", "MZ clean now");
    TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    TQuarantineController quarantine(model, nullptr);
    TCleaner cleaner(*system);
    for (const auto& r : RemoveThreats(threats, quarantine, cleaner, false)) {
      if (r.threat != file) continue;
      EXPECT_EQ(r.removed, !rewrite) << r.why;
      if (rewrite) {
        EXPECT_EQ(r.why, kChangedSinceChecked);
      }
    }
    EXPECT_EQ(fs::exists(dir / "volume/Program Files/Evil/evil.exe"), rewrite);
  }
}
