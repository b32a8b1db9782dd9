// The local Linux host as an inspected system.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/inspected_system.h"
#include "tests/support/test_util.h"

namespace pf = kv::platform;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  // Remember has to run before setenv: the other way round, the value saved would be the one just
  // set, and the destructor would leave the test's setting in place for the tests that follow.
  void Set(const char* name, const std::string& value) {
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  // A name saved without a value is unset again rather than set to "", because programs can tell
  // an empty variable from a missing one. Each name is saved once, so the order of restoring
  // doesn't matter.
  ~EnvScope() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }

 private:
  // The first call for a name wins. KnownFoldersFollowTheXdgSettings unsets XDG_CONFIG_HOME and
  // then sets it twice; if the later calls were saved too, the destructor would end on one of the
  // test's own values.
  void Remember(const char* name) {
    for (const auto& s : saved_)
      if (s.first == name) return;
    const char* v = std::getenv(name);
    // The text is copied into the entry, since the pointer getenv returned may no longer hold
    // after the setenv or unsetenv that follows.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// The same files object is asked before and after the variables change, so the test also demands
// that Folder looks at the environment and user-dirs.dirs on each call; values kept from
// OpenLocalSystem would fail the second half.
TEST(LocalSystem, KnownFoldersFollowTheXdgSettings) {
  kvtest::TempDir home;
  // Declared after home, so destroyed before it: HOME has its old value again by the time the
  // folder is removed.
  EnvScope env;
  env.Set("HOME", home.path().string());
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("XDG_DATA_HOME");
  env.Set("TMPDIR", "/var/tmp");
  const auto system = pf::OpenLocalSystem();
  const auto& files = system->files();
  const std::string h = home.path().string();
  EXPECT_EQ(files.Folder(pf::KnownFolder::kProfile), h);
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), h + "/.config");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kLocalAppData), h + "/.local/share");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kStartup), h + "/.config/autostart");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kDesktop), h + "/Desktop");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kTemp), "/var/tmp");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kWindows), std::nullopt);  // no such folder here

  // The user's own choices: XDG base folders and user-dirs.dirs.
  env.Set("XDG_CONFIG_HOME", h + "/cfg");
  env.Set("XDG_DATA_HOME", h + "/data");
  std::filesystem::create_directories(home / "cfg");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next Folder call reads it.
  std::ofstream(home / "cfg" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                    "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), h + "/cfg");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kStartMenu), h + "/data/applications");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kDesktop), h + "/Schreibtisch");
  EXPECT_EQ(files.Folder(pf::KnownFolder::kDocuments), "/srv/docs");
  // A relative XDG value is ignored, as the XDG base-directory rules say.
  env.Set("XDG_CONFIG_HOME", "relative/cfg");
  // The fallback is the default below HOME, not the h + "/cfg" that was valid a moment ago.
  EXPECT_EQ(files.Folder(pf::KnownFolder::kAppData), h + "/.config");
}

// What can't be resolved stays in the text as written: unset names, an unclosed brace, a lone "$".
// Braces end a name where letters follow: "${KV_TEST_A}y" gives "alphay", while without them the
// name would run on into the "y".
TEST(LocalSystem, ExpandsEnvironmentReferences) {
  EnvScope env;
  env.Set("KV_TEST_A", "alpha");
  env.Unset("KV_TEST_UNSET");
  const auto system = pf::OpenLocalSystem();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$KV_TEST_A/x", "alpha/x"},   {"${KV_TEST_A}y", "alphay"},        {"a$KV_TEST_UNSET.b", "a$KV_TEST_UNSET.b"},
      {"${KV_TEST_UNSET}", "${KV_TEST_UNSET}"}, {"${unterminated", "${unterminated"}, {"cost $", "cost $"},
      {"$-x", "$-x"},                 {"%KV_TEST_A%", "%KV_TEST_A%"},  // Windows form: not this system's
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(system->files().ExpandEnvironment(c.in), c.out) << c.in;
}

// A part this system lacks is still an object that can be called, so callers need no check first:
// lookups give null or an empty list, and changes come back with ok false.
TEST(LocalSystem, PartsItDoesNotHaveFindNothingAndSayWhy) {
  const auto system = pf::OpenLocalSystem();
  EXPECT_EQ(system->Kind(), pf::SystemKind::kLocalHost);
  EXPECT_FALSE(system->registry().Available());
  EXPECT_EQ(system->registry().OpenKey(pf::RegRoot::kLocalMachine, "Software"), nullptr);
  // The data is the number 1 as a DWORD's four bytes, lowest byte first.
  const auto set = system->registry().SetValue(pf::RegRoot::kCurrentUser, "Software\\X", {"v", pf::RegType::kDword, {1, 0, 0, 0}});
  EXPECT_FALSE(set.ok);
  EXPECT_NE(set.error.find("no registry"), std::string::npos);
  EXPECT_FALSE(system->services().Available());
  EXPECT_TRUE(system->services().List().empty());
  EXPECT_FALSE(system->services().Stop("x").ok);
  EXPECT_FALSE(system->winsock().Available());
  EXPECT_TRUE(system->winsock().List().empty());
  EXPECT_TRUE(system->files().AlternateStreams("/etc/hostname").empty());
  EXPECT_FALSE(system->Description().empty());
  const auto users = system->Users();
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const auto& u) { return u.name == "root"; }));
}

TEST(LocalSystem, DeletesNowButNotAtNextStart) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "a", "x");
  kvtest::WriteFile(dir / "b", "x");
  const auto system = pf::OpenLocalSystem();
  EXPECT_TRUE(system->files().DeleteNow((dir / "a").string()).ok);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // The request must fail rather than fall back to deleting at once, which the caller did not ask
  // for.
  const auto later = system->files().DeleteAtNextStart((dir / "b").string());
  EXPECT_FALSE(later.ok);
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));  // nothing done when it cannot be done as asked
  // The file went in the first DeleteNow; deleting it again is reported as an error, with the
  // system's own text for a missing file.
  const auto missing = system->files().DeleteNow((dir / "a").string());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos);
}

TEST(LocalSystem, ListsProcessesAndTheirModulesAndTerminatesOne) {
  const auto system = pf::OpenLocalSystem();
  auto& processes = system->processes();
  ASSERT_TRUE(processes.Available());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave by exec or _exit. If it returned from here it would go on running the
  // remaining tests as a second copy of the test program.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child shows up once it has started sleep.
  std::optional<pf::ProcessInfo> found;
  // Up to 200 tries with 10 ms between them, so at least two seconds before the test gives up on
  // the child.
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& p : processes.List())
      // exec names the process before its arguments are in place
      if (p.id == static_cast<uint32_t>(child) && p.name == "sleep" && !p.command_line.empty()) found = p;
    if (!found) ::usleep(10000);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_id, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(found->command_line, "sleep 30");
  // Part of the name is compared, not "/bin/sleep": on many systems /bin is a link, and the
  // image's real path lies elsewhere.
  EXPECT_NE(found->image_path.find("sleep"), std::string::npos);

  // Right after exec only the image and the loader are mapped; the loader
  // maps libc a moment later.
  auto has_libc = [](const std::vector<std::string>& ms) {
    return std::any_of(ms.begin(), ms.end(), [](const std::string& m) { return m.find("libc") != std::string::npos; });
  };
  auto modules = processes.Modules(static_cast<uint32_t>(child));
  for (int i = 0; i < 200 && !has_libc(modules); ++i) {
    ::usleep(10000);
    modules = processes.Modules(static_cast<uint32_t>(child));
  }
  // An assertion that ends the test, because front() on an empty list is undefined.
  ASSERT_FALSE(modules.empty());
  EXPECT_EQ(modules.front(), found->image_path);  // the image first
  EXPECT_TRUE(has_libc(modules));

  ASSERT_TRUE(processes.Terminate(static_cast<uint32_t>(child)).ok);
  int status = 0;
  // Collecting the child must come before the second Terminate: until then the dead process keeps
  // its id, and a signal sent to it would still succeed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(processes.Terminate(static_cast<uint32_t>(child)).ok);  // gone
}

// ReadableImage gives a path to show and a handle to open. While the file at the path is the
// running image the handle is empty; once deleted or replaced, the kernel's /proc/<pid>/exe still
// leads to the file the process was started from.
TEST(LocalSystem, ARunningImageIsReadThroughTheProcessWhenItsFileIsNotIt) {
  enum class Then { kKept, kDeleted, kReplaced };
  const auto system = pf::OpenLocalSystem();
  for (const Then then : {Then::kKept, Then::kDeleted, Then::kReplaced}) {
    SCOPED_TRACE(static_cast<int>(then));
    kvtest::TempDir dir;
    const std::filesystem::path image = dir / "image-sleep";
    std::filesystem::copy_file("/bin/sleep", image);
    std::filesystem::permissions(image, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(image.c_str(), "image-sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::error_code ec;
    // Until exec has happened the link names the test program itself, so the file must not be
    // touched before it names the copy. The wait ends after 1000 tries of 10 ms; ec keeps a failed
    // read from throwing.
    for (int i = 0; i < 1000 && std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) != image; ++i)
      ::usleep(10000);
    if (then == Then::kDeleted) std::filesystem::remove(image);
    if (then == Then::kReplaced) {
      // Copied under another name and then renamed over the image, because Linux refuses to write
      // into a file that is being executed.
      std::filesystem::copy_file("/bin/sleep", dir / "other");
      std::filesystem::rename(dir / "other", image);  // a new file at the same path
    }
    std::string listed;
    for (const auto& p : system->processes().List())
      if (p.id == static_cast<uint32_t>(child)) listed = p.image_path;
    // Asked while the child still lives, since its /proc entry goes away with it.
    const auto readable = system->processes().ReadableImage(static_cast<uint32_t>(child), listed);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The path is the plain one in all three cases, although the kernel adds " (deleted)" to the
    // link's text once the file is gone.
    EXPECT_EQ(readable.path, image.string()) << listed;
    EXPECT_EQ(readable.handle, then == Then::kKept ? "" : "/proc/" + std::to_string(child) + "/exe");
  }
}
