// The program's folders: where they are, how they are made, and the
// database folder started from the bundled database.
#include "app/core/program_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {

kv::ProgramPathsInput Input(std::map<std::string, std::string> env, bool shared_writable) {
  kv::ProgramPathsInput in;
  in.app_dir = "/opt/kelvo/bin";
  in.environment = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  in.writable = [shared_writable](const fs::path&) { return shared_writable; };
  return in;
}

}  // namespace

TEST(ProgramPaths, HomeFolderHoldsEverything) {
  auto in = Input({{"HOME", "/home/u"}}, true);
  in.home = "/srv/kv/";
  const auto p = kv::ComputeProgramPaths(in);
  EXPECT_EQ(p.UserDataDir, "/srv/kv/User/");
  EXPECT_EQ(p.CommonDataDir, "/srv/kv/Common/");
  EXPECT_EQ(p.TempRoot, "/srv/kv/Temp/");
  EXPECT_EQ(p.TempDir, "");  // made when a ProgramTempDir is
  EXPECT_EQ(p.LogDir, "/srv/kv/User/Log/");
  EXPECT_EQ(p.QuarantineDir, "/srv/kv/User/Quarantine/");
  EXPECT_EQ(p.ConfigFile, "/srv/kv/User/config.dat");
  EXPECT_EQ(p.ExclusionsFile, "/srv/kv/Common/exclusions.dat");
  EXPECT_EQ(p.DatabaseDir, "/srv/kv/Common/Database/");
  EXPECT_EQ(p.AppDir, "/opt/kelvo/bin/");
  EXPECT_EQ(p.LanguagesDir, "/opt/kelvo/bin/Languages/");
  EXPECT_EQ(p.UpdatedLanguagesDir, "/srv/kv/Common/Languages/");
}

TEST(ProgramPaths, UsualPlacesOnLinux) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool shared_writable;
    const char* user, *common, *temp;
  } cases[] = {
      {"defaults", {{"HOME", "/home/u"}}, true, "/home/u/.local/share/kelvo-sweeper/", "/var/lib/kelvo-sweeper/",
       "/tmp/"},
      {"XDG data home and TMPDIR", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/scratch"}}, true,
       "/data/kelvo-sweeper/", "/var/lib/kelvo-sweeper/", "/scratch/"},
      {"relative XDG value ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}}, true,
       "/home/u/.local/share/kelvo-sweeper/", "/var/lib/kelvo-sweeper/", "/tmp/"},
      {"shared folder not writable", {{"HOME", "/home/u"}}, false, "/home/u/.local/share/kelvo-sweeper/",
       "/home/u/.local/share/kelvo-sweeper-common/", "/tmp/"},
  };
  for (const auto& c : cases) {
    const auto p = kv::ComputeProgramPaths(Input(c.env, c.shared_writable));
    EXPECT_EQ(p.UserDataDir, c.user) << c.what;
    EXPECT_EQ(p.CommonDataDir, c.common) << c.what;
    EXPECT_EQ(p.TempRoot, c.temp) << c.what;
    EXPECT_EQ(p.TempDir, "") << c.what;
    EXPECT_EQ(p.DatabaseDir, std::string(c.common) + "Database/") << c.what;
  }
}

TEST(ProgramPaths, FoldersAreMade) {
  kvtest::TempDir dir;
  auto in = Input({}, true);
  in.home = dir.path();
  const auto p = kv::ComputeProgramPaths(in);
  EXPECT_EQ(kv::CreateProgramFolders(p), "");
  for (const auto& f : {p.UserDataDir, p.CommonDataDir, p.LogDir, p.QuarantineDir, p.DatabaseDir})
    EXPECT_TRUE(fs::is_directory(f)) << f;
  EXPECT_FALSE(fs::exists(p.TempRoot));  // only when a temporary folder is needed
  struct stat st {};
  ASSERT_EQ(::stat(p.QuarantineDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(kv::CreateProgramFolders(p), "");  // again: nothing to do
}

// The temporary folder has a name nobody can take in advance, is the
// user's alone, and goes at the end without anything beside it: with a
// home folder DIR/Temp may hold the user's own files.
TEST(ProgramPaths, TheTemporaryFolderIsMadeFreshAndOnlyItIsRemoved) {
  kvtest::TempDir dir;
  auto in = Input({}, true);
  in.home = dir.path();
  auto p = kv::ComputeProgramPaths(in);
  fs::create_directories(p.TempRoot);
  kvtest::WriteFile(p.TempRoot / "notes.txt", "the user's");
  fs::path made;
  {
    kv::ProgramTempDir temp(p);
    ASSERT_EQ(temp.Error(), "");
    made = temp.Path();
    EXPECT_EQ(p.TempDir, made.string() + "/");
    EXPECT_EQ(made.parent_path(), dir / "Temp");
    EXPECT_EQ(made.filename().string().rfind("kelvo-sweeper-", 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    kvtest::WriteFile(p.TempDir / "db.download", "half");
    // Another copy at the same time gets a folder of its own.
    auto q = p;
    kv::ProgramTempDir other(q);
    EXPECT_NE(q.TempDir, p.TempDir);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(kvtest::ReadFile(dir / "Temp/notes.txt"), "the user's");
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "Temp")) ++left;
  EXPECT_EQ(left, 1u);

  // No folder can be made: said, and TempDir stays empty.
  kvtest::WriteFile(dir / "file", "x");
  auto bad = Input({{"TMPDIR", (dir / "file").string()}}, true);
  auto b = kv::ComputeProgramPaths(bad);
  kv::ProgramTempDir none(b);
  EXPECT_NE(none.Error(), "");
  EXPECT_EQ(b.TempDir, "");
}

// Another account that makes the names a program would use in /tmp first
// (a folder of its own, or a link to somewhere it wants files made) stops
// nothing and catches nothing: the program's folders there are not at
// names fixed in advance.
TEST(ProgramPaths, NamesTakenInTheSharedTemporaryFolderDoNotMatter) {
  const std::string taken = "kelvo-sweeper-" + std::to_string(::geteuid());
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to another folder" : "another account's folder");
    if (!link && ::geteuid() != 0) {
      std::printf("[ SKIPPED ] only root can give a folder to another account\n");
      continue;
    }
    kvtest::TempDir tmp, elsewhere, home;
    if (link) {
      fs::create_directory_symlink(elsewhere.path(), tmp / taken);
    } else {
      fs::create_directory(tmp / taken);
      ASSERT_EQ(::chown((tmp / taken).c_str(), 65534, 65534), 0);
    }
    auto p = kv::ComputeProgramPaths(Input({{"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}}, false));
    EXPECT_EQ(kv::CreateProgramFolders(p), "");
    kv::ProgramTempDir temp(p);
    ASSERT_EQ(temp.Error(), "");
    EXPECT_EQ(temp.Path().parent_path(), tmp.path());
    EXPECT_NE(temp.Path().filename(), taken);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

TEST(ProgramPaths, DatabaseFolderStartsFromTheBundledDatabaseOnce) {
  kvtest::TempDir bundled, home;
  kvtest::WriteFile(bundled / "dbmain.kvb", "main archive");
  kvtest::WriteFile(bundled / "dbaddon.kvb", "addon archive");
  const fs::path db = home / "Database";
  EXPECT_EQ(kv::SeedDatabase(db, bundled.path()), "");
  EXPECT_EQ(kvtest::ReadFile(db / "dbmain.kvb"), "main archive");
  EXPECT_EQ(kvtest::ReadFile(db / "dbaddon.kvb"), "addon archive");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(db)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // no temporary left behind

  // An installed database (an update's) is never replaced by the bundled one.
  kvtest::WriteFile(db / "dbaddon.kvb", "updated addon");
  fs::remove(db / "dbmain.kvb");
  EXPECT_EQ(kv::SeedDatabase(db, bundled.path()), "");
  EXPECT_EQ(kvtest::ReadFile(db / "dbaddon.kvb"), "updated addon");
  EXPECT_FALSE(fs::exists(db / "dbmain.kvb"));

  // Nothing bundled: said, and nothing written.
  kvtest::TempDir none;
  const fs::path empty_db = home / "Empty";
  EXPECT_NE(kv::SeedDatabase(empty_db, none.path()), "");
  EXPECT_FALSE(fs::exists(empty_db / "dbmain.kvb"));
}

TEST(ProgramPaths, BundledFoldersAndTheInstanceFolder) {
  kvtest::TempDir dir;
  const fs::path bin = dir / "usr/bin";
  fs::create_directories(bin);
  // Neither place: beside the program.
  EXPECT_EQ(kv::BundledDir(bin, "Languages"), bin / "Languages");
  // Installed: the share folder.
  fs::create_directories(dir / "usr/share/kelvo-sweeper/Languages");
  EXPECT_EQ(kv::BundledDir(bin, "Languages"), dir / "usr/share/kelvo-sweeper/Languages");
  // A build tree: beside the program wins.
  fs::create_directories(bin / "Languages");
  EXPECT_EQ(kv::BundledDir(bin, "Languages"), bin / "Languages");

  // The running copies mark themselves outside TempDir, which the window
  // deletes at its end.
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  kv::ProgramPathsInput input;
  input.app_dir = bin;
  input.writable = [](const fs::path&) { return false; };
  input.environment = env({{"HOME", "/home/ann"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  EXPECT_EQ(kv::ComputeProgramPaths(input).InstanceDir, "/run/user/1000/kelvo-sweeper/");
  input.environment = env({{"HOME", "/home/ann"}, {"XDG_RUNTIME_DIR", "relative"}, {"TMPDIR", "/var/tmp"}});
  EXPECT_EQ(kv::ComputeProgramPaths(input).InstanceDir,
            fs::path("/var/tmp/kelvo-sweeper-run-" + std::to_string(::geteuid()) + "/"));
  input.home = "/data/kv";
  EXPECT_EQ(kv::ComputeProgramPaths(input).InstanceDir, "/data/kv/Run/");
}
