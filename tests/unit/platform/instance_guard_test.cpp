// One copy per user, and the arguments a later copy hands to the first.
#include "platform/instance_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

#include "tests/support/test_util.h"

namespace pf = kv::platform;
using namespace std::chrono_literals;

// A guard's name for one test: on Windows a guard is one per logon session
// (the folder plays no part), so tests running side by side must not share
// one; on Linux the folder already keeps them apart.
std::string Id(const kvtest::TempDir& dir, const std::string& kind) {
  return kind + "-" + dir.path().filename().string();
}

TEST(InstanceGuard, ArgumentTextQuotesWhatWouldBeAmbiguous) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-flash"}, "-flash"},
      {{"C:\\a b\\c.exe", "x"}, "\"C:\\a b\\c.exe\"|x"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a|b"}, "\"a|b\""},
      {{""}, "\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"bad\xFF", "\xC3\xA4"}, "bad\xFF|\xC3\xA4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::JoinHandOverArguments(c.args), c.text);
    EXPECT_EQ(pf::SplitHandOverArguments(c.text), c.args) << c.text;
  }
  EXPECT_TRUE(pf::SplitHandOverArguments("").empty());
}

TEST(InstanceGuard, TheFirstCopyHoldsItAndReceivesTheLaterCopysArguments) {
  kvtest::TempDir dir;
  pf::InstanceGuard first(dir.path(), Id(dir, "kvclean"));
  ASSERT_TRUE(first.First()) << first.Error();
  EXPECT_EQ(first.Error(), "");
  {
    pf::InstanceGuard second(dir.path(), Id(dir, "kvclean"));
    EXPECT_FALSE(second.First());
    const std::vector<std::string> args = {"/home/u/a file.exe", "say \"hi\"", "", "x|y"};
    std::thread sender([&] { EXPECT_TRUE(second.HandOver(args)); });
    const auto got = first.Receive(5s);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, args);
  }
  EXPECT_FALSE(first.Receive(50ms));  // nothing more came

  // Another kind of process has a guard of its own.
  pf::InstanceGuard tray(dir.path(), Id(dir, "kvclean-tray"));
  EXPECT_TRUE(tray.First());
}

TEST(InstanceGuard, TheGuardPassesOnWhenTheFirstCopyEnds) {
  kvtest::TempDir dir;
  {
    pf::InstanceGuard first(dir.path(), Id(dir, "kvclean"));
    ASSERT_TRUE(first.First());
  }
  // A socket file left behind (a copy that died) does not stop the next one.
  kvtest::WriteFile(dir / (Id(dir, "kvclean") + ".sock"), "stale");
  pf::InstanceGuard next(dir.path(), Id(dir, "kvclean"));
  ASSERT_TRUE(next.First()) << next.Error();
  pf::InstanceGuard later(dir.path(), Id(dir, "kvclean"));
  std::thread sender([&] { EXPECT_TRUE(later.HandOver({"-update"})); });
  const auto got = next.Receive(5s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"-update"});
}

#ifndef _WIN32
// (On Windows the first copy's window thread takes every hand-over at once,
// whatever the copy is doing; a hung thread is what SendMessageTimeout's
// SMTO_ABORTIFHUNG is for.)
TEST(InstanceGuard, ABusyFirstCopyDoesNotHangTheLaterOne) {
  kvtest::TempDir dir;
  pf::InstanceGuard first(dir.path(), Id(dir, "kvclean"));
  ASSERT_TRUE(first.First());
  pf::InstanceGuard second(dir.path(), Id(dir, "kvclean"));
  // The first copy never calls Receive: the hand-over gives up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.HandOver({"x"}, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
#endif

#ifdef _WIN32
// On Windows the guard is one per logon session: a later copy whose first
// copy has ended meanwhile finds no window to hand over to.
TEST(InstanceGuard, HandingOverToNoOneFails) {
  kvtest::TempDir dir;
  auto first = std::make_unique<pf::InstanceGuard>(dir.path(), Id(dir, "kvclean"));
  ASSERT_TRUE(first->First()) << first->Error();
  pf::InstanceGuard second(dir.path(), Id(dir, "kvclean"));
  EXPECT_FALSE(second.First());
  first.reset();
  EXPECT_FALSE(second.HandOver({"x"}, 300ms));
  pf::InstanceGuard other(dir.path(), Id(dir, "nobody-listens"));
  EXPECT_TRUE(other.First());
}
#else
// On Linux the guard lives in its folder.
TEST(InstanceGuard, HandingOverToNoOneFails) {
  kvtest::TempDir dir;
  pf::InstanceGuard lone(dir.path(), Id(dir, "kvclean"));
  ASSERT_TRUE(lone.First());
  pf::InstanceGuard other(dir.path(), Id(dir, "nobody-listens"));
  ASSERT_TRUE(other.First());
  kvtest::TempDir empty;
  pf::InstanceGuard orphan(empty.path() / "sub", Id(dir, "kvclean"));
  EXPECT_TRUE(orphan.First());
  // A later copy whose first copy has no socket: the hand-over says false.
  std::filesystem::remove(dir / (Id(dir, "kvclean") + ".sock"));
  pf::InstanceGuard second(dir.path(), Id(dir, "kvclean"));
  EXPECT_FALSE(second.First());
  EXPECT_FALSE(second.HandOver({"x"}));
}
#endif

#ifndef _WIN32
// What a later copy hands over: paths only, absolute against the folder it
// was started in (the first copy runs in a folder of its own), with the
// "--" that ends the switches left out.
TEST(InstanceGuard, HandedOverPathsAreAbsoluteAgainstTheSendersFolder) {
  struct Case {
    std::vector<std::string> args, sent;
  } cases[] = {
      {{"--", "-uninstall", "a b", "/abs/x", "../up"},
       {"/home/u/dir/-uninstall", "/home/u/dir/a b", "/abs/x", "/home/u/dir/../up"}},
      {{"-flash"}, {"/home/u/dir/-flash"}},  // a switch handed over is a path like any other
      {{"sub/eicar.com", "--"}, {"/home/u/dir/sub/eicar.com", "/home/u/dir/--"}},
      {{""}, {""}},  // names nothing, not the sender's folder
      {{"--"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::HandOverPaths(c.args, "/home/u/dir"), c.sent) << ::testing::PrintToString(c.args);
}
#endif

#ifndef _WIN32
namespace {

// A uid no file of the test belongs to.
constexpr uid_t kOtherUser = 65534;

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The guard's folder may sit in /tmp (no XDG_RUNTIME_DIR): one that another
// user could have made or written into is refused, so no one else can hold
// the lock and hear the paths a user's later copy hands over.
TEST(InstanceGuard, AFolderThatIsNotTheUsersAloneIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> plant;
    const char* error;  // "" for a folder that is used
    bool needs_root = false;
  } cases[] = {
      {"made by this user, open to others' reading: closed and used",
       [](auto& f, auto&) { ::mkdir(f.c_str(), 0755); }, ""},
      {"others may write into it",
       [](auto& f, auto&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       },
       "other users can write into it"},
      {"a link to a folder",
       [](auto& f, auto& e) {
         ::mkdir(e.c_str(), 0700);
         std::filesystem::create_directory_symlink(e, f);
       },
       "not a folder"},
      {"a file in its place", [](auto& f, auto&) { kvtest::WriteFile(f, "x"); }, "not a folder"},
      {"another user's folder",
       [](auto& f, auto&) {
         ::mkdir(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
       },
       "belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ SKIPPED ] %s: only root can give a folder to another user\n", c.what);
      continue;
    }
    kvtest::TempDir dir;
    const auto folder = dir / "kelvo-sweeper-run";
    c.plant(folder, dir / "elsewhere");
    // The folder is named with a trailing separator, as the program's
    // folder values are (which must not make a link count as the folder).
    pf::InstanceGuard guard(folder.string() + "/", Id(dir, "kvclean"));
    if (!*c.error) {
      EXPECT_TRUE(guard.First()) << guard.Error();
      EXPECT_EQ(ModeOf(folder), 0700u);
      continue;
    }
    EXPECT_FALSE(guard.First());
    EXPECT_NE(guard.Error().find(c.error), std::string::npos) << guard.Error();
    EXPECT_NE(guard.Error().find(folder.string()), std::string::npos) << guard.Error();
    EXPECT_FALSE(guard.HandOver({"/home/u/secret"}, 200ms));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(folder / (Id(dir, "kvclean") + ".lock"), ec));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / (Id(dir, "kvclean") + ".lock"), ec));
  }
}

// A lock file made a link (whoever could) is not followed: the program,
// maybe run as root, never creates a file where it points.
TEST(InstanceGuard, ALockFileThatIsALinkIsNotFollowed) {
  kvtest::TempDir dir;
  const auto folder = dir / "run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const auto target = dir / "victim";
  std::filesystem::create_symlink(target, folder / (Id(dir, "kvclean") + ".lock"));
  pf::InstanceGuard guard(folder, Id(dir, "kvclean"));
  EXPECT_FALSE(guard.First());
  EXPECT_NE(guard.Error().find("a link stands in its place"), std::string::npos) << guard.Error();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
}

// Whoever listens on the socket must be the same user: a later copy that
// finds another user's listener hands it nothing. (Root plays the other
// user: a child process binds the socket, becomes another user and then
// listens, which is the user the connecting side sees.)
TEST(InstanceGuard, ALaterCopyHandsOverOnlyToAListenerOfTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  kvtest::TempDir dir;
  const std::string id = Id(dir, "kvclean");
  const auto lock = dir / (id + ".lock"), socket_path = dir / (id + ".sock");
  int ready[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user's copy: holds the lock and listens; reports how many
    // bytes it was handed.
    const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::listen(listener, 1) != 0)
      ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    const int peer = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    int received = 0;
    for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
      received += static_cast<int>(n);
      if (::write(peer, &byte, 1) != 1) break;  // the acknowledgement a first copy gives
      ::shutdown(peer, SHUT_WR);
    }
    if (::write(result[1], &received, sizeof received) != sizeof received) ::_exit(3);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(result[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's copy did not start";
  {
    pf::InstanceGuard later(dir.path(), id);
    EXPECT_FALSE(later.First());
    EXPECT_EQ(later.Error(), "");
    EXPECT_FALSE(later.HandOver({"/home/u/secret file"}, 2s));
  }
  int received = -1;
  EXPECT_EQ(::read(result[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the other user was handed the paths";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(result[0]);
}
#endif
