// The folder walk: every file of any tree, names of any bytes, every kind
// of entry, and what cannot be opened said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "lib/folder_walker.h"
#include "tests/support/deep_tree.h"
#include "tests/support/test_util.h"

namespace {

using kvtest::MakeDeepTree;

// Paths sorted by the callback that delivered them; a path in none of the lists was passed over
// silently.
struct Seen {
  std::vector<std::string> files, errors, skipped;
};

// Collects the paths and drops the reason text that comes with errors and skips. The fourth
// callback is null, so the walker must accept missing ones.
Seen Walk(const std::string& root) {
  Seen seen;
  kv::FolderWalker walker({[&](const std::string& p) { seen.files.push_back(p); },
                            [&](const std::string& p, const std::string&) { seen.errors.push_back(p); },
                            [&](const std::string& p, const std::string&) { seen.skipped.push_back(p); },
                            nullptr});
  walker.Walk(root);
  return seen;
}

TEST(FolderWalker, ReachesEveryFileOfADeepTree) {
  kvtest::TempDir dir;
  std::vector<std::string> planted;
  // Names of 200 characters make the full path outgrow the system limit after a modest number of
  // levels.
  MakeDeepTree(dir.path(), kvtest::kLevelsPastTheLimit, std::string(200, 'd'), &planted);
  const Seen seen = Walk(dir.path().string());
  // Multisets ignore the order of the walk but still catch a file reported twice.
  EXPECT_EQ(std::multiset<std::string>(seen.files.begin(), seen.files.end()),
            std::multiset<std::string>(planted.begin(), planted.end()));
  EXPECT_TRUE(seen.errors.empty());
}

#ifndef _WIN32
// Links, FIFOs and names that are not UTF-8 are Linux's own.
TEST(FolderWalker, NamesOfAnyBytesAndEveryKindOfEntry) {
  kvtest::TempDir dir;
  const std::string root = dir.path().string();
  // 0xFF can never occur in UTF-8, and the newline and escape character would be altered by any
  // cleaning of names. The walker must hand the bytes on unchanged, since the path is needed to
  // open the file.
  const std::string odd = "bad\xFF\n\x1B[31m";
  ASSERT_EQ(::mkdir((root + "/" + odd).c_str(), 0755), 0);
  kvtest::WriteFile(root + "/" + odd + "/" + odd, "x");
  kvtest::WriteFile(root + "/plain", "x");
  ASSERT_EQ(::symlink("plain", (root + "/link-to-file").c_str()), 0);
  // The folder behind this link is reached by its own name. The link is not followed, or its file
  // would be listed again under a second path, and it appears in no list.
  ASSERT_EQ(::symlink(odd.c_str(), (root + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  const Seen seen = Walk(root);
  // A link to a file counts as a file under the link's name, not its target's.
  EXPECT_EQ(std::set<std::string>(seen.files.begin(), seen.files.end()),
            (std::set<std::string>{root + "/" + odd + "/" + odd, root + "/plain", root + "/link-to-file"}));
  // A link without a target and a FIFO are skipped, not errors: opening a FIFO to read could block
  // for lack of a writer.
  EXPECT_EQ(std::set<std::string>(seen.skipped.begin(), seen.skipped.end()),
            (std::set<std::string>{root + "/dangling", root + "/fifo"}));
  EXPECT_TRUE(seen.errors.empty());
}
#endif

TEST(FolderWalker, SaysWhatItCannotOpen) {
  kvtest::TempDir dir;
  const Seen missing = Walk((dir / "absent").string());
  EXPECT_EQ(missing.errors, std::vector<std::string>{(dir / "absent").string()});
  kvtest::WriteFile(dir / "file", "x");
  // A root that is a file is an error too, not a walk of one file.
  const Seen not_folder = Walk((dir / "file").string());
  EXPECT_EQ(not_folder.errors.size(), 1u);

#ifndef _WIN32
  // A folder the walk may not enter: only an unprivileged process is refused.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0), 0);
    const Seen locked = Walk(dir.path().string());
    // The root is readable, so the error must name the locked folder inside it.
    EXPECT_EQ(locked.errors, std::vector<std::string>{(dir / "locked").string()});
    ::chmod((dir / "locked").c_str(), 0755);
  }
#endif
}

TEST(FolderWalker, StopsWhenAsked) {
  kvtest::TempDir dir;
  // The files share one folder, so the flag has to be looked at between files and not just between
  // folders.
  for (int i = 0; i < 50; ++i) kvtest::WriteFile(dir / ("f" + std::to_string(i)), "x");
  std::atomic<bool> stop{false};
  int seen = 0;
  kv::FolderWalker walker({[&](const std::string&) {
                              // Set during the third callback; a fourth call would mean the walker
                              // went on after the request.
                              if (++seen == 3) stop = true;
                            },
                            nullptr, nullptr, nullptr},
                           &stop);
  walker.Walk(dir.path().string());
  EXPECT_EQ(seen, 3);
}

}  // namespace
