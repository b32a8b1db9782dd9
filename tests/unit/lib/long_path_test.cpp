// Paths longer than PATH_MAX: opened and stat'ed piece by piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <string>

#include "lib/long_path.h"
#include "tests/support/deep_tree.h"
#include "tests/support/test_util.h"

namespace {

using kvtest::MakeDeepTree;

TEST(LongPath, OpensAndStatsPastPathMax) {
  kvtest::TempDir dir;
  const int levels = kvtest::kLevelsPastTheLimit;
  const std::string deepest = MakeDeepTree(dir.path(), levels, std::string(200, 'd'), nullptr);
  // The tree has a file at each level, numbered from 0, so the deepest carries levels - 1.
  const std::string file = deepest + "/f" + std::to_string(levels - 1);
  // Twice the limit means that splitting the path once would not be enough.
  ASSERT_GT(file.size(), kvtest::kPathLimit * 2);
#ifndef _WIN32
  // Shows that the path really is too long for the system, or the checks below would prove
  // nothing.
  EXPECT_LT(::open(file.c_str(), O_RDONLY), 0);  // the plain call cannot
  EXPECT_EQ(errno, ENAMETOOLONG);
#endif

  const int fd = kv::OpenPath(file, O_RDONLY);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fd);
  struct stat st {};
  ASSERT_TRUE(kv::StatPath(file, st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 1);

  EXPECT_FALSE(kv::StatPath(deepest + "/absent", st));
  // errno has to describe the failed step even after descriptors used on the way were closed.
  EXPECT_EQ(errno, ENOENT);
  // Here a folder in the middle is missing, not the last name.
  EXPECT_LT(kv::OpenPath(deepest + "/absent/f", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
