// One copy per user, and the arguments a later copy hands to the first.
#include "platform/instance_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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
