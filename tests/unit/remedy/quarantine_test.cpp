// The quarantine on the local host: a file backed up, removed and put back
// byte for byte; restores that would write over a different file; every
// write of a backup failing in turn; a folder with damaged and foreign
// files; writes that store other bytes than they were given; the clean
// action when a backup cannot be made or its removal fails.
#include "remedy/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "remedy/threat_removal.h"
#include "tests/support/removal_support.h"
#include "tests/support/test_util.h"

using namespace kv;
namespace fs = std::filesystem;
namespace pf = kv::platform;

namespace {

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system = pf::OpenLocalSystem();
    fs::create_directories(dir / "files/sub");
    victim = (dir / "files/sub/evil.exe").string();
    kvtest::WriteFile(victim, Content());
  }
  static std::string Content() {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += static_cast<char>(i * 31 % 251);
    return s;
  }
  fs::path Folder() { return dir / "Quarantine"; }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec))
      if (e.path().filename() != ".lock") out.push_back(e.path().filename().string());  // the folder's lock stays
    std::sort(out.begin(), out.end());
    return out;
  }

  kvtest::TempDir dir;
  std::unique_ptr<pf::InspectedSystem> system;
  std::string victim;
  kvtest::RecordingLogger log;
};

}  // namespace

TEST_F(QuarantineTest, AFileIsKeptRemovedAndPutBackByteForByte) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  TThreatFileItem threat(victim, "Trojan.Test", 5);
  const auto removals = RemoveThreats({&threat}, quarantine, cleaner, false);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_TRUE(removals[0].removed) << removals[0].why;
  EXPECT_FALSE(fs::exists(victim));
  ASSERT_EQ(removals[0].records.size(), 1u);
  const std::string id = removals[0].records[0].ToString();
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{id + ".data", id + ".quar"}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"begin " + victim, "end ok"}));
  EXPECT_EQ(Folder().string().size() > 0, true);
  struct stat st {};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A new model reads the record back from the folder.
  TQuarantineModel again(nullptr, Folder(), *system);
  ASSERT_EQ(again.Count(), 1u);
  const TQuarantineItem& item = *again.Items()[0];
  EXPECT_EQ(item.Value, victim);
  EXPECT_EQ(item.Vendor, "Trojan.Test");
  EXPECT_EQ(item.ThreatCategory, TThreatCategory::tcFile);
  EXPECT_TRUE(item.Damage.empty());
  // Its folder is gone too: made again.
  fs::remove_all(dir / "files");
  EXPECT_EQ(again.Restore(&item), "");
  EXPECT_EQ(kvtest::ReadFile(victim), Content());
  EXPECT_EQ(again.Count(), 0u);
  EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(QuarantineTest, ARestoreNeverWritesOverADifferentFile) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TThreatFileItem threat(victim, "Trojan.Test", 5);
  auto records = model.Add(threat);
  ASSERT_EQ(records.size(), 1u);
  TQuarantineItem* first = records[0];

  // The same file still in place: nothing to write.
  EXPECT_NE(model.Restore(first).find("the same file is already there"), std::string::npos);
  EXPECT_EQ(model.Count(), 0u);

  // A different file in its place: the backup goes beside it, under the
  // next free name each time.
  const std::string other = "someone else's file";
  for (const char* beside : {"evil (restored).exe", "evil (restored 2).exe"}) {
    kvtest::WriteFile(victim, Content());
    auto again = model.Add(TThreatFileItem(victim, "Trojan.Test", 5));
    kvtest::WriteFile(victim, other);
    const std::string note = model.Restore(again[0]);
    EXPECT_NE(note.find(beside), std::string::npos) << note;
    EXPECT_EQ(kvtest::ReadFile(victim), other);
    EXPECT_EQ(kvtest::ReadFile(dir / "files/sub" / beside), Content());
  }
}

TEST_F(QuarantineTest, RestoreOfTheOriginalBesideAChangedFile) {
  TQuarantineModel model(nullptr, Folder(), *system);
  auto records = model.Add(TThreatFileItem(victim, "Trojan.Test", 5));
  kvtest::WriteFile(victim, "changed since");
  const std::string note = model.Restore(records[0]);
  EXPECT_NE(note.find("is taken by a different file"), std::string::npos) << note;
  EXPECT_EQ(kvtest::ReadFile(victim), "changed since");
  EXPECT_EQ(kvtest::ReadFile(dir / "files/sub/evil (restored).exe"), Content());
}

namespace {

// Fails the operation numbered `fail_at` (counted over every operation of
// every file), with ENOSPC.
class FailingDisk : public QuarantineDisk {
 public:
  explicit FailingDisk(int fail_at) : fail_at_(fail_at) {}
  int Create(const fs::path& f) override { return Fails("create") ? -1 : QuarantineDisk::Create(f); }
  ssize_t Write(int fd, const void* d, size_t n) override { return Fails("write") ? -1 : QuarantineDisk::Write(fd, d, n); }
  int Sync(int fd) override { return Fails("flush") ? -1 : QuarantineDisk::Sync(fd); }
  int Close(int fd) override {
    const int r = QuarantineDisk::Close(fd);  // the descriptor goes either way
    return Fails("close") ? -1 : r;
  }
  int Rename(const fs::path& a, const fs::path& b) override { return Fails("rename") ? -1 : QuarantineDisk::Rename(a, b); }
  int SyncFolder(const fs::path& f) override { return Fails("folder flush") ? -1 : QuarantineDisk::SyncFolder(f); }
  bool Failed() const { return failed_; }
  std::string what;

 private:
  bool Fails(const char* op) {
    if (count_++ != fail_at_) return false;
    failed_ = true;
    what = op;
    errno = ENOSPC;
    return true;
  }
  int fail_at_, count_ = 0;
  bool failed_ = false;
};

}  // namespace

TEST_F(QuarantineTest, EveryFailingWriteLeavesTheObjectAndNoHalfRecord) {
  TCleaner cleaner(*system, &log);
  std::set<std::string> kinds;
  int n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 1000) << "the backup never ends";
    FailingDisk disk(n);
    TQuarantineModel model(nullptr, Folder(), *system, disk);
    TQuarantineController quarantine(model, nullptr);
    TThreatFileItem threat(victim, "Trojan.Test", 5);
    log.lines.clear();
    const auto removals = RemoveThreats({&threat}, quarantine, cleaner, false);
    if (!disk.Failed()) {
      EXPECT_TRUE(removals[0].removed);
      break;
    }
    kinds.insert(disk.what);
    SCOPED_TRACE("failing " + disk.what + " (operation " + std::to_string(n) + ")");
    EXPECT_FALSE(removals[0].removed);
    EXPECT_NE(removals[0].why.find("not backed up"), std::string::npos) << removals[0].why;
    EXPECT_EQ(kvtest::ReadFile(victim), Content());  // the object is still there
    EXPECT_TRUE(FolderFiles().empty()) << ::testing::PrintToString(FolderFiles());
    EXPECT_EQ(TQuarantineModel(nullptr, Folder(), *system).Count(), 0u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().find("not removed"), std::string::npos);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"create", "write", "flush", "close", "rename", "folder flush"}));
  EXPECT_FALSE(fs::exists(victim));
}

namespace {

// Says every write went well, but stores other bytes in the one file whose
// temporary name ends in `suffix`: `pattern` XORed in from `offset` of that
// file on (a disk or a cache that loses bits without an error).
class SilentlyCorruptingDisk : public QuarantineDisk {
 public:
  SilentlyCorruptingDisk(std::string suffix, uint64_t offset, std::vector<uint8_t> pattern)
      : suffix_(std::move(suffix)), offset_(offset), pattern_(std::move(pattern)) {}
  int Create(const fs::path& f) override {
    const int fd = QuarantineDisk::Create(f);
    const std::string name = f.filename().string();
    if (fd >= 0 && name.size() >= suffix_.size() &&
        name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      target_ = fd;
      written_ = 0;
    }
    return fd;
  }
  ssize_t Write(int fd, const void* d, size_t n) override {
    if (fd != target_) return QuarantineDisk::Write(fd, d, n);
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    for (size_t i = 0; i < pattern_.size(); ++i)
      if (offset_ + i >= written_ && offset_ + i < written_ + n) bytes[offset_ + i - written_] ^= pattern_[i];
    const ssize_t r = QuarantineDisk::Write(fd, bytes.data(), n);
    if (r > 0) {
      for (size_t i = 0; i < pattern_.size(); ++i)
        if (offset_ + i >= written_ && offset_ + i < written_ + static_cast<uint64_t>(r)) ++changed_;
      written_ += static_cast<uint64_t>(r);
    }
    return r;
  }
  int Close(int fd) override {
    if (fd == target_) target_ = -1;
    return QuarantineDisk::Close(fd);
  }
  // Whether the whole pattern reached the disk.
  bool Changed() const { return changed_ == pattern_.size(); }

 private:
  std::string suffix_;
  uint64_t offset_;
  std::vector<uint8_t> pattern_;
  int target_ = -1;
  uint64_t written_ = 0;
  size_t changed_ = 0;
};

}  // namespace

TEST_F(QuarantineTest, AWriteThatStoresOtherBytesIsCaughtBeforeAnythingIsRemoved) {
  // Bytes no compressor can shrink: Deflate keeps them in stored blocks,
  // so the content file holds them as they are (scrambled), and bytes
  // changed there are content changed.
  std::mt19937 random(33);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  kvtest::WriteFile(victim, noise);
  struct Case {
    std::string file;  // the temporary name's ending
    uint64_t offset;
    std::vector<uint8_t> pattern;
    std::string why;
  };
  const std::vector<Case> cases = {
      // One bit of the record.
      {".data.part", 20, {0x01}, ".data: the record file reads back different"},
      // Five bytes of the content, inside the first stored block (after the
      // 38-byte local header and the block's own 5): the CRC-32 polynomial,
      // so that the entry's CRC and sizes still hold and only the size and
      // MD5 read back tell.
      {".quar.part", 1000, {0x41, 0x06, 0x71, 0xDB, 0x01}, ".quar: the content file reads back different"},
  };
  TCleaner cleaner(*system, &log);
  for (const auto& c : cases) {
    SCOPED_TRACE("changed in " + c.file);
    SilentlyCorruptingDisk disk(c.file, c.offset, c.pattern);
    TQuarantineModel model(nullptr, Folder(), *system, disk);
    TQuarantineController quarantine(model, nullptr);
    TThreatFileItem threat(victim, "Trojan.Test", 5);
    log.lines.clear();
    const auto removals = RemoveThreats({&threat}, quarantine, cleaner, false);
    ASSERT_TRUE(disk.Changed());
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_FALSE(removals[0].removed);
    EXPECT_NE(removals[0].why.find("not backed up"), std::string::npos) << removals[0].why;
    EXPECT_NE(removals[0].why.find(c.why), std::string::npos) << removals[0].why;
    EXPECT_TRUE(removals[0].records.empty());
    EXPECT_TRUE(fs::exists(victim) && kvtest::ReadFile(victim) == noise) << "the object is no longer as it was";
    EXPECT_EQ(model.Count(), 0u);
    EXPECT_TRUE(FolderFiles().empty()) << ::testing::PrintToString(FolderFiles());
  }
}

TEST_F(QuarantineTest, DamagedAndForeignFilesInTheFolder) {
  fs::create_directories(Folder());
  TQuarantineModel good_model(nullptr, Folder(), *system);
  const auto good = good_model.Add(TThreatFileItem(victim, "Trojan.Test", 5))[0]->ID.ToString();
  auto record = [&](const std::string& id) { return Folder() / (id + ".data"); };
  auto content = [&](const std::string& id) { return Folder() / (id + ".quar"); };
  const std::string garbage = "{00000000-0000-0000-0000-00000000000A}";
  const std::string no_content = "{00000000-0000-0000-0000-00000000000B}";
  const std::string no_record = "{00000000-0000-0000-0000-00000000000C}";
  const std::string wrong_category = "{00000000-0000-0000-0000-00000000000D}";
  const std::string other_id = "{00000000-0000-0000-0000-00000000000E}";
  kvtest::WriteFile(record(garbage), "garbage");
  kvtest::WriteFile(content(garbage), "garbage");
  TQuarantineFileItem lone(victim, "Trojan.Test");
  lone.ID = *TGUID::FromString(no_content);
  const auto lone_bytes = lone.Serialize();
  kvtest::WriteFile(record(no_content), std::string(lone_bytes.begin(), lone_bytes.end()));
  fs::copy_file(content(good), content(no_record));
  auto bytes = kvtest::ReadFile(record(good));
  bytes[16] = static_cast<char>(191);
  kvtest::WriteFile(record(wrong_category), bytes);
  fs::copy_file(content(good), content(wrong_category));
  fs::copy_file(record(good), record(other_id));
  fs::copy_file(content(good), content(other_id));
  for (const char* foreign : {"notes.txt", "x.data", "{bad}.quar", "{00000000-0000-0000-0000-00000000000F}.data.part"})
    kvtest::WriteFile(Folder() / foreign, "foreign");

  TQuarantineModel model(nullptr, Folder(), *system);
  std::map<std::string, std::string> damage;
  for (const auto& item : model.Items()) damage[item->ID.ToString()] = item->Damage;
  EXPECT_EQ(damage.size(), 6u);
  EXPECT_EQ(damage[good], "");
  EXPECT_NE(damage[garbage].find("damaged record"), std::string::npos) << damage[garbage];
  EXPECT_EQ(damage[no_content], "content file missing");
  EXPECT_EQ(damage[no_record], "record file missing");
  EXPECT_EQ(damage[wrong_category], "Incorrect quarantine category:191");
  EXPECT_NE(damage[other_id].find("the record names another ID"), std::string::npos);

  // Damaged records are never restored, can be deleted, and RestoreAll
  // passes over them.
  for (const auto& item : model.Items())
    if (!item->Damage.empty()) {
      EXPECT_THROW(model.Restore(item.get()), std::runtime_error);
    }
  fs::remove(victim);
  const auto notes = model.RestoreAll();
  EXPECT_EQ(notes.size(), 5u);
  EXPECT_EQ(kvtest::ReadFile(victim), Content());
  EXPECT_EQ(model.Count(), 5u);
  model.DeleteAll();
  EXPECT_EQ(model.Count(), 0u);
  // The foreign files stay.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Folder())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lock", "notes.txt", "x.data", "{00000000-0000-0000-0000-00000000000F}.data.part",
                                            "{bad}.quar"}));
}

TEST_F(QuarantineTest, AThreatWithoutItsBackupIsLeftAlone) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  ::mkfifo((dir / "files/pipe.exe").c_str(), 0600);
  TThreatFileItem gone((dir / "files/missing.exe").string(), "Trojan.Test", 5);
  TThreatFileItem pipe((dir / "files/pipe.exe").string(), "Trojan.Test", 5);
  const auto removals = RemoveThreats({&gone, &pipe}, quarantine, cleaner, false);
  for (const auto& r : removals) {
    EXPECT_FALSE(r.removed);
    EXPECT_TRUE(r.records.empty());
  }
  EXPECT_NE(removals[0].why.find("No such file"), std::string::npos) << removals[0].why;
  EXPECT_NE(removals[1].why.find("only regular files"), std::string::npos) << removals[1].why;
  EXPECT_TRUE(fs::exists(dir / "files/pipe.exe"));
  EXPECT_EQ(model.Count(), 0u);
  EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(QuarantineTest, ARegistryThreatOnAHostWithoutRegistryIsLeftAlone) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  TThreatRegNameItem value(0, pf::RegRoot::kCurrentUser, "Software\\Run", "Evil", "Trojan.Test", 5);
  const auto removals = RemoveThreats({&value}, quarantine, cleaner, false);
  EXPECT_FALSE(removals[0].removed);
  EXPECT_NE(removals[0].why.find("Quarantine RegName error"), std::string::npos) << removals[0].why;
  EXPECT_EQ(model.Count(), 0u);
}

namespace {

// A threat whose removal reports failure, after deleting its file or not.
class HalfRemoved : public TThreatFileItem {
 public:
  HalfRemoved(std::string file, bool deletes) : TThreatFileItem(std::move(file), "Trojan.Test", 5), deletes_(deletes) {}
  bool DoRemove(TCleaner& cleaner) const override {
    if (deletes_) TThreatFileItem::DoRemove(cleaner);
    return false;
  }

 private:
  bool deletes_;
};

}  // namespace

TEST_F(QuarantineTest, AFailedRemovalKeepsTheBackupOfWhatIsGoneOrChanged) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  const std::string kept = (dir / "files/kept.exe").string();
  kvtest::WriteFile(kept, "still here");
  HalfRemoved gone(victim, true), untouched(kept, false);
  const auto removals = RemoveThreats({&gone, &untouched}, quarantine, cleaner, false);
  EXPECT_FALSE(removals[0].removed);
  EXPECT_FALSE(removals[1].removed);
  // The deleted file's backup stays; the untouched file needs none.
  ASSERT_EQ(removals[0].records.size(), 1u);
  EXPECT_TRUE(removals[1].records.empty());
  ASSERT_EQ(model.Count(), 1u);
  EXPECT_EQ(model.Items()[0]->Value, victim);
  model.Restore(model.Items()[0].get());
  EXPECT_EQ(kvtest::ReadFile(victim), Content());
}

namespace {

// A threat whose removal fails, leaving its file untouched, after its
// backup's content file was damaged (by a failing disk, or another
// program): whether the object is unchanged can no longer be told.
class FailsAfterItsContentIsDamaged : public TThreatFileItem {
 public:
  FailsAfterItsContentIsDamaged(std::string file, fs::path folder)
      : TThreatFileItem(std::move(file), "Trojan.Test", 5), folder_(std::move(folder)) {}
  bool DoRemove(TCleaner&) const override {
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().extension() == ".quar") kvtest::WriteFile(e.path(), "no longer an archive");
    return false;
  }

 private:
  fs::path folder_;
};

}  // namespace

TEST_F(QuarantineTest, AFailedRemovalKeepsTheBackupItCannotJudge) {
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  FailsAfterItsContentIsDamaged threat(victim, Folder());
  const auto removals = RemoveThreats({&threat}, quarantine, cleaner, false);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_FALSE(removals[0].removed);
  EXPECT_EQ(kvtest::ReadFile(victim), Content());
  // The record stays: not known to be needless.
  ASSERT_EQ(removals[0].records.size(), 1u);
  EXPECT_EQ(model.Count(), 1u);
  const std::string id = removals[0].records[0].ToString();
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{id + ".data", id + ".quar"}));
}

TEST_F(QuarantineTest, AProcessIsEndedOnlyWhileItRunsTheImageFound) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::error_code ec;
  std::string image;
  for (int i = 0; i < 200 && (image.empty() || image.find("sleep") == std::string::npos); ++i) {
    image = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string();
    ::usleep(10000);
  }
  ASSERT_NE(image.find("sleep"), std::string::npos);
  TCleaner cleaner(*system, &log);
  // The number now runs something else: left alone, and said.
  EXPECT_TRUE(TThreatMemoryItem(static_cast<uint32_t>(child), "/usr/bin/other", "Trojan.Test", 5).Remove(cleaner));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("left alone"), std::string::npos) << log.lines.back();
  EXPECT_TRUE(TThreatMemoryItem(static_cast<uint32_t>(child), image, "Trojan.Test", 5).Remove(cleaner));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(QuarantineTest, AnObjectFoundTwiceIsRemovedOnceAndNotReportedAsLeft) {
  // The same file as a Winsock provider's DLL and as a file: the second
  // finding has nothing left to back up, and counts as removed.
  TQuarantineModel model(nullptr, Folder(), *system);
  TQuarantineController quarantine(model, nullptr);
  TCleaner cleaner(*system, &log);
  TThreatFileItem file(victim, "Trojan.Test", 5);
  TThreatLSPItem provider(*TGUID::FromString("{0A0B0C0D-1111-2222-3333-444455556666}"), victim, "Trojan.Test", 5);
  const auto removals = RemoveThreats({&file, &provider}, quarantine, cleaner, false);
  EXPECT_TRUE(removals[0].removed);
  EXPECT_TRUE(removals[1].removed) << removals[1].why;
  EXPECT_EQ(model.Count(), 1u);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "message " + victim + ": removed already"), log.lines.end());
}
