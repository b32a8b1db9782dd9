// Builds folder trees deeper than PATH_MAX, through descriptors (a plain
// mkdir of the full path cannot).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// `levels` nested folders named `name` under `root`, each holding a one-byte
// file "f<level>"; their paths go to `files` (when given). Returns the
// deepest folder's path.
inline std::string MakeDeepTree(const std::filesystem::path& root, int levels, const std::string& name,
                         std::vector<std::string>* files) {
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
    if (files) files->push_back(path + "/" + file);
  }
  ::close(fd);
  return path;
}

}  // namespace kvtest
