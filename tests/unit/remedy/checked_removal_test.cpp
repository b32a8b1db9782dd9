// Removal and restore that cannot be steered by links or hostile records: a
// found folder is removed only while it is the folder that was found, and
// never through a link; a restore never writes through a link; records
// whose path is relative, holds a NUL or climbs are damaged; two
// quarantines over one folder never restore an object twice.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "lib/file_lock.h"
#include "lib/held_file.h"
#include "platform/offline/offline_windows.h"
#include "remedy/cleaner.h"
#include "remedy/quarantine.h"
#include "remedy/threat_removal.h"
#include "tests/support/removal_support.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

using namespace kv;
namespace fs = std::filesystem;
namespace pf = kv::platform;

namespace {

bool Logged(const kvtest::RecordingLogger& log, const std::string& needle) {
  return std::any_of(log.lines.begin(), log.lines.end(),
                     [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A record written into the folder as a hostile program would write it:
// any path, with content.
TGUID PlantRecord(const fs::path& folder, const std::string& value, const std::string& content) {
  fs::create_directories(folder);
  TQuarantineFileItem item(value, "Trojan.Test");
  const auto bytes = item.Serialize();
  kvtest::WriteFile(folder / item.FileName(), std::string(bytes.begin(), bytes.end()));
  const fs::path source = folder / "source.tmp";
  kvtest::WriteFile(source, content);
  const int fd = ::open(source.c_str(), O_RDONLY);
  StoreContent(RealQuarantineDisk(), fd, ContentEntryName(item), folder / item.FileNameContent());
  ::close(fd);
  fs::remove(source);
  return item.ID;
}

}  // namespace

TEST(CheckedRemoval, AFoundFolderGoesOnlyWhileItIsTheFolderFound) {
  struct Case {
    const char* name;
    bool swap;  // the folder replaced by a link to a folder outside before the clean
  };
  for (const Case c : {Case{"unchanged, with a link inside", false}, Case{"swapped for a link", true}}) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    kvtest::WriteWindowsVolume(dir / "volume");
    fs::create_directories(dir / "volume/Evil/a/b");
    fs::create_directories(dir / "outside");
    kvtest::WriteFile(dir / "volume/Evil/a/b/x.exe", "x");
    kvtest::WriteFile(dir / "volume/Evil/y.exe", "y");
    kvtest::WriteFile(dir / "outside/keep.txt", "keep");
    fs::create_directory_symlink(dir / "outside", dir / "volume/Evil/a/out");
    std::string error;
    auto system = pf::OpenOfflineWindows(dir / "volume", "", error);
    ASSERT_TRUE(system) << error;
    kvtest::RecordingLogger log;
    TThreatFolderItem threat("C:\\Evil", "Trojan.Dir", 5);
    threat.Checked = IdentityOf(*system->files().HostPath("C:\\Evil"));
    ASSERT_TRUE(threat.Checked->known && threat.Checked->folder);
    if (c.swap) {
      fs::rename(dir / "volume/Evil", dir / "volume/Evil.real");
      fs::create_directory_symlink(dir / "outside", dir / "volume/Evil");
    }
    TCleaner cleaner(*system, &log);
    EXPECT_EQ(threat.Remove(cleaner), !c.swap);
    // What the link inside pointed at, and the folder a swap pointed at,
    // are never entered.
    EXPECT_EQ(kvtest::ReadFile(dir / "outside/keep.txt"), "keep");
    EXPECT_EQ(cleaner.Changes(), c.swap ? 1u : 0u);
    if (c.swap) {
      EXPECT_TRUE(Logged(log, "C:\\Evil: changed since it was checked"));
      EXPECT_TRUE(fs::exists(dir / "volume/Evil.real/y.exe"));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "volume/Evil")));
      EXPECT_TRUE(Logged(log, "begin C:\\Evil\\a\\out"));  // the link itself went, as an entry
      EXPECT_TRUE(Logged(log, "begin C:\\Evil\\a\\b\\x.exe"));
    }
  }
}

TEST(CheckedRemoval, AFileThatLivesOutsideTheOfflineSystemIsNeverTouched) {
  // The volume's file is a link to a file of this machine outside it. The
  // volume resolves such a link inside its drive now; a finding whose check
  // read the file outside (as a resolver that followed the link would have)
  // is neither backed up nor removed.
  kvtest::TempDir dir;
  kvtest::WriteWindowsVolume(dir / "volume");
  fs::create_directories(dir / "outside");
  kvtest::WriteFile(dir / "outside/evil.exe", "MZ outside");
  fs::create_symlink(dir / "outside/evil.exe", dir / "volume/evil.exe");
  std::string error;
  auto system = pf::OpenOfflineWindows(dir / "volume", "", error);
  ASSERT_TRUE(system) << error;
  TThreatFileItem threat("C:\\evil.exe", "Trojan.Test", 5);
  EXPECT_EQ(system->files().HostPath("C:\\evil.exe")->string().rfind((dir / "volume").string(), 0), 0u);
  threat.Checked = IdentityOf(dir / "outside/evil.exe");
  ASSERT_TRUE(threat.Checked->known);
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system);
  const auto removals = RemoveThreats({&threat}, quarantine, cleaner, false);
  EXPECT_FALSE(removals[0].removed);
  EXPECT_EQ(removals[0].why, kChangedSinceChecked);
  EXPECT_EQ(model.Count(), 0u);
  EXPECT_EQ(kvtest::ReadFile(dir / "outside/evil.exe"), "MZ outside");
  // Removal alone refuses it too.
  kvtest::RecordingLogger log;
  cleaner.SetLogger(&log);
  EXPECT_FALSE(threat.Remove(cleaner));
  cleaner.SetLogger(nullptr);
  EXPECT_TRUE(Logged(log, "lives outside the inspected system"));
  EXPECT_EQ(kvtest::ReadFile(dir / "outside/evil.exe"), "MZ outside");
}

TEST(CheckedRemoval, ARestoreNeverWritesThroughALink) {
  kvtest::TempDir dir;
  auto system = pf::OpenLocalSystem();
  const fs::path place = dir / "files/sub/evil.exe";
  fs::create_directories(place.parent_path());
  kvtest::WriteFile(place, "MZ evil");
  TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system);
  TThreatFileItem threat(place.string(), "Trojan.Test", 5);
  threat.Checked = IdentityOf(place);
  ASSERT_TRUE(RemoveThreats({&threat}, quarantine, cleaner, false)[0].removed);
  // The folder the file came from is now a link to another folder.
  fs::rename(dir / "files/sub", dir / "files/sub.old");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "files/sub");
  ASSERT_EQ(model.Count(), 1u);
  try {
    model.Restore(model.Items()[0].get());
    ADD_FAILURE() << "restored through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Names(dir / "elsewhere").empty());
  EXPECT_EQ(model.Count(), 1u);  // the record stays
  // Back as a folder, the restore goes through.
  fs::remove(dir / "files/sub");
  EXPECT_EQ(model.Restore(model.Items()[0].get()), "");
  EXPECT_EQ(kvtest::ReadFile(place), "MZ evil");
}

TEST(QuarantineRecords, HostilePathsAreDamagedNeverRestoredAndCanBeDeleted) {
  kvtest::TempDir dir;
  auto system = pf::OpenLocalSystem();
  const fs::path folder = dir / "Quarantine", work = dir / "work/deeper";
  fs::create_directories(work);
  const fs::path victim = dir / "victim.txt";
  struct Case {
    std::string value;
    const char* damage;
  };
  const Case cases[] = {
      {"../../esc/passwd", "its path is not absolute"},
      {"esc\\passwd", "its path is not absolute"},
      {"", "its path is not absolute"},
      {victim.string() + std::string("\0.evil", 6), "its path holds a NUL character"},
      {(dir / "work/../victim.txt").string(), "its path holds \".\" or \"..\" parts"},
      {"C:\\Windows\\..\\..\\x.exe", "its path holds \".\" or \"..\" parts"},
  };
  for (const Case& c : cases) PlantRecord(folder, c.value, "hostile");
  const TGUID good = PlantRecord(folder, (dir / "good.txt").string(), "good");
  const fs::path was = fs::current_path();
  fs::current_path(work);  // where a relative path would land
  TQuarantineModel model(nullptr, folder, *system);
  ASSERT_EQ(model.Count(), std::size(cases) + 1);
  std::vector<TGUID> ids;
  for (const auto& item : model.Items()) ids.push_back(item->ID);
  for (const TGUID& id : ids) {
    const TQuarantineItem* item = model.Find(id);
    ASSERT_TRUE(item) << id.ToString() << " went";
    if (id == good) {
      EXPECT_EQ(item->Damage, "");
      continue;
    }
    const auto it = std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.value == item->Value; });
    ASSERT_NE(it, std::end(cases));
    EXPECT_EQ(item->Damage, it->damage) << item->Value;
    EXPECT_THROW(model.Restore(item), std::runtime_error);
  }
  const auto notes = model.RestoreAll();
  fs::current_path(was);
  EXPECT_EQ(notes.size(), std::size(cases));  // each damaged record named once
  EXPECT_EQ(kvtest::ReadFile(dir / "good.txt"), "good");
  EXPECT_FALSE(fs::exists(dir / "esc"));
  EXPECT_FALSE(fs::exists(dir / "work/esc"));
  EXPECT_TRUE(Names(work).empty());
  EXPECT_FALSE(fs::exists(victim));
  ASSERT_EQ(model.Count(), std::size(cases));
  model.DeleteAll();
  EXPECT_EQ(Names(folder), std::vector<std::string>{".lock"});
}

TEST(QuarantineRecords, TwoQuarantinesOverOneFolderRestoreEachObjectOnce) {
  kvtest::TempDir dir;
  auto system = pf::OpenLocalSystem();
  const fs::path folder = dir / "Quarantine";
  fs::create_directories(dir / "files");
  constexpr int kFiles = 13;
  for (int i = 0; i < kFiles; ++i)
    PlantRecord(folder, (dir / "files" / ("f" + std::to_string(i) + ".com")).string(), "content " + std::to_string(i));
  // Both read the folder before either restores.
  TQuarantineModel first(nullptr, folder, *system), second(nullptr, folder, *system);
  ASSERT_EQ(second.Count(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(first.RestoreAll().empty());
  // The second finds every record restored by the first: nothing is put
  // back twice, nothing restored beside as a copy.
  const TQuarantineItem* stale = second.Items()[0].get();
  EXPECT_THROW(second.Restore(stale), std::runtime_error);
  EXPECT_TRUE(second.RestoreAll().empty());
  EXPECT_EQ(second.Count(), 0u);
  EXPECT_EQ(Names(dir / "files").size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(kvtest::ReadFile(dir / "files" / ("f" + std::to_string(i) + ".com")), "content " + std::to_string(i));

  // A file already in place with the same bytes is already there; a
  // different one is kept and the restore goes beside it.
  PlantRecord(folder, (dir / "files/f0.com").string(), "content 0");
  PlantRecord(folder, (dir / "files/f1.com").string(), "changed");
  TQuarantineModel third(nullptr, folder, *system);
  const auto notes = third.RestoreAll();
  ASSERT_EQ(notes.size(), 2u);
  const bool ordered = notes[0].find("f0.com") != std::string::npos;
  EXPECT_NE(notes[ordered ? 0 : 1].find("the same file is already there"), std::string::npos);
  EXPECT_NE(notes[ordered ? 1 : 0].find("restored as \"f1 (restored).com\""), std::string::npos);
  EXPECT_EQ(Names(dir / "files").size(), static_cast<size_t>(kFiles + 1));
}

TEST(QuarantineRecords, ABackupHoldsTheFolderLock) {
  // A disk that, while the backup writes, asks for the folder's lock as
  // another run would: it must be taken.
  struct Probe : QuarantineDisk {
    fs::path lock;
    int asked = 0, refused = 0;
    int Create(const fs::path& file) override {
      const int fd = ::open(lock.c_str(), O_RDWR);
      if (fd >= 0) {
        ++asked;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++refused;
        ::close(fd);
      }
      return QuarantineDisk::Create(file);
    }
  } disk;
  kvtest::TempDir dir;
  auto system = pf::OpenLocalSystem();
  disk.lock = dir / "Quarantine/.lock";
  kvtest::WriteFile(dir / "evil.exe", "MZ evil");
  TQuarantineModel model(nullptr, dir / "Quarantine", *system, disk);
  TThreatFileItem threat((dir / "evil.exe").string(), "Trojan.Test", 5);
  ASSERT_EQ(model.Add(threat).size(), 1u);
  EXPECT_GT(disk.asked, 0);
  EXPECT_EQ(disk.refused, disk.asked);
  // Afterwards the lock is free again.
  FileLock again(disk.lock);
  // A link planted in the lock's place is never followed.
  kvtest::TempDir other;
  fs::remove(disk.lock);
  fs::create_symlink(other / "target", disk.lock);
  EXPECT_THROW(FileLock{disk.lock}, std::runtime_error);
  EXPECT_FALSE(fs::exists(other / "target"));
}
