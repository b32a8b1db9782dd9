// Paths that ordinary code loses: names that are not UTF-8, and paths longer
// than PATH_MAX. The lossless UTF-16 form, the long-path opens and the folder
// walker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/folder_walker.h"
#include "lib/long_path.h"
#include "lib/str_utils.h"
#include "tests/unit/test_util.h"

namespace {

using kv::PathToUtf16;
using kv::Utf16ToPath;

// Each row is checked in both directions. A byte that is not part of valid UTF-8 becomes the code
// unit 0xDC00 plus its value, so 0xFF travels as 0xDCFF and comes back as 0xFF.
TEST(PathEncoding, InvalidBytesTravelAsLoneLowSurrogates) {
  struct Case {
    std::string bytes;
    std::u16string utf16;
  } cases[] = {
      {"plain.com", u"plain.com"},
      {"bad\xFF.com", u"bad\xDCFF.com"},
      {"\xC3\xA4rger", u"\u00E4rger"},                 // valid UTF-8 stays a character
      {"\xC3", u"\xDCC3"},                             // a cut sequence
      {"\xED\xB3\xBF", u"\xDCED\xDCB3\xDCBF"},         // an encoded surrogate is not UTF-8
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                   // an overlong form
      {"\xF0\x9F\x98\x80", u"\U0001F600"},             // outside the BMP: a pair
      {"\x80\x80", u"\xDC80\xDC80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathToUtf16(c.bytes), c.utf16) << c.bytes;
    EXPECT_EQ(Utf16ToPath(c.utf16), c.bytes) << c.bytes;
  }
  // Other lone surrogates are not bytes: they become U+FFFD, as in text.
  EXPECT_EQ(Utf16ToPath(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // 0xDC7F lies just below the byte range 0xDC80 to 0xDCFF. Bytes under 0x80 are valid UTF-8 by
  // themselves and never need the escape.
  EXPECT_EQ(Utf16ToPath(std::u16string(1, char16_t(0xDC7F))), "\xEF\xBF\xBD");
}

TEST(PathEncoding, EveryByteStringSurvivesTheRoundTrip) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes(rng() % 40, '\0');
    // Half of the draws take any byte, the other half only continuation bytes (0x80 to 0xBF), so
    // stray, cut and accidentally valid sequences all turn up often.
    for (auto& b : bytes) b = static_cast<char>(rng() % 2 ? rng() % 256 : 0x80 + rng() % 0x40);
    ASSERT_EQ(Utf16ToPath(PathToUtf16(bytes)), bytes);
  }
}

// A tree several times deeper than PATH_MAX, made through descriptors.
std::string MakeDeepTree(const std::filesystem::path& root, int levels, const std::string& name,
                         std::vector<std::string>* files) {
  // Each level is created relative to its parent's descriptor, so the kernel is handed one short
  // name at a time. The full path grows only in the string and is never passed to a call here.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = root.string();
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    path += "/" + name;
    const std::string file = "f" + std::to_string(i);
    int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(f, "x", 1), 1);
    ::close(f);
    // The list is optional: a caller that needs only the deepest folder passes null.
    if (files) files->push_back(path + "/" + file);
  }
  ::close(fd);
  return path;
}

TEST(LongPath, OpensAndStatsPastPathMax) {
  kvtest::TempDir dir;
  // 45 levels of 201 bytes, slash included, make 9045 bytes, above twice the Linux PATH_MAX of
  // 4096. Numbering starts at 0, so the deepest folder holds f44.
  const std::string deepest = MakeDeepTree(dir.path(), 45, std::string(200, 'd'), nullptr);
  const std::string file = deepest + "/f44";
  ASSERT_GT(file.size(), size_t{PATH_MAX} * 2);
  EXPECT_LT(::open(file.c_str(), O_RDONLY), 0);  // the plain call cannot
  // This errno shows that the length stopped the plain call, not a missing file.
  EXPECT_EQ(errno, ENAMETOOLONG);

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
  EXPECT_EQ(errno, ENOENT);
  // Here a folder in the middle of the path is missing, not the last name. Both must report
  // ENOENT, as a plain open would on a short path.
  EXPECT_LT(kv::OpenPath(deepest + "/absent/f", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

struct Seen {
  std::vector<std::string> files, errors, skipped;
};

// Collects the paths of one walk by outcome and drops the message texts. The callbacks hold
// references to the local result, which outlives the walker.
Seen Walk(const std::string& root) {
  Seen seen;
  kv::FolderWalker walker({[&](const std::string& p) { seen.files.push_back(p); },
                            [&](const std::string& p, const std::string&) { seen.errors.push_back(p); },
                            [&](const std::string& p, const std::string&) { seen.skipped.push_back(p); }});
  walker.Walk(root);
  return seen;
}

TEST(FolderWalker, ReachesEveryFileOfADeepTree) {
  kvtest::TempDir dir;
  std::vector<std::string> planted;
  MakeDeepTree(dir.path(), 30, std::string(200, 'd'), &planted);
  const Seen seen = Walk(dir.path());
  // The order of the walk is left open, but a multiset still catches a file reported twice, which
  // a set would hide.
  EXPECT_EQ(std::multiset<std::string>(seen.files.begin(), seen.files.end()),
            std::multiset<std::string>(planted.begin(), planted.end()));
  EXPECT_TRUE(seen.errors.empty());
}

TEST(FolderWalker, NamesOfAnyBytesAndEveryKindOfEntry) {
  kvtest::TempDir dir;
  const std::string root = dir.path().string();
  // An invalid UTF-8 byte, a newline and a terminal escape, used for both a folder and the file in
  // it.
  const std::string odd = "bad\xFF\n\x1B[31m";
  ASSERT_EQ(::mkdir((root + "/" + odd).c_str(), 0755), 0);
  kvtest::WriteFile(root + "/" + odd + "/" + odd, "x");
  kvtest::WriteFile(root + "/plain", "x");
  ASSERT_EQ(::symlink("plain", (root + "/link-to-file").c_str()), 0);
  // This link must appear in none of the three lists. Following it would report the file inside
  // the odd folder a second time, under the link's name.
  ASSERT_EQ(::symlink(odd.c_str(), (root + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  // A plain read-only open of a FIFO waits for a writer, so a walk that opened it that way would
  // hang here.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  const Seen seen = Walk(root);
  EXPECT_EQ(std::set<std::string>(seen.files.begin(), seen.files.end()),
            (std::set<std::string>{root + "/" + odd + "/" + odd, root + "/plain", root + "/link-to-file"}));
  EXPECT_EQ(std::set<std::string>(seen.skipped.begin(), seen.skipped.end()),
            (std::set<std::string>{root + "/dangling", root + "/fifo"}));
  EXPECT_TRUE(seen.errors.empty());
}

TEST(FolderWalker, SaysWhatItCannotOpen) {
  kvtest::TempDir dir;
  const Seen missing = Walk((dir / "absent").string());
  // A root that cannot be opened is itself reported, under the path given to the walk.
  EXPECT_EQ(missing.errors, std::vector<std::string>{(dir / "absent").string()});
  kvtest::WriteFile(dir / "file", "x");
  const Seen not_folder = Walk((dir / "file").string());
  EXPECT_EQ(not_folder.errors.size(), 1u);

  // A folder the walk may not enter: only an unprivileged process is refused.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0), 0);
    const Seen locked = Walk(dir.path().string());
    EXPECT_EQ(locked.errors, std::vector<std::string>{(dir / "locked").string()});
    ::chmod((dir / "locked").c_str(), 0755);
  }
}

TEST(FolderWalker, StopsWhenAsked) {
  kvtest::TempDir dir;
  for (int i = 0; i < 50; ++i) kvtest::WriteFile(dir / ("f" + std::to_string(i)), "x");
  std::atomic<bool> stop{false};
  int seen = 0;
  // The flag is raised inside the third callback, so a count of exactly 3 shows that the walker
  // checks it before it reports another file, with 47 still left.
  kv::FolderWalker walker({[&](const std::string&) {
                              if (++seen == 3) stop = true;
                            },
                            nullptr, nullptr},
                           &stop);
  walker.Walk(dir.path().string());
  EXPECT_EQ(seen, 3);
}

}  // namespace
