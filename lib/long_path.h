// Opening files whatever the length of their path.
//
// A path may be longer than the system's PATH_MAX (4096 bytes on Linux): a
// folder tree can be built deeper than any one open() can name. Such a file
// must still be checked, so every reader opens through OpenPath(), which
// falls back to walking the path in pieces, each piece opened relative to the
// folder before it (openat), when the whole path is too long.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace kv {

// open(2) on `path`, also when it is longer than PATH_MAX. Returns the
// descriptor, or -1 with errno set (as open() would). O_CLOEXEC is added.
int OpenPath(const std::filesystem::path& path, int flags, mode_t mode = 0);

// open(2) relative to a folder descriptor (openat), with the same fallback
// for a long relative path.
int OpenPathAt(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode = 0);

// stat(2) on `path` (links followed), also when it is longer than PATH_MAX.
// False with errno set when it cannot be reached.
bool StatPath(const std::filesystem::path& path, struct stat& st);

}  // namespace kv
