// Opening files whatever the length of their path.
//
// A path may be longer than the system's limit (PATH_MAX, 4096 bytes, on
// Linux; MAX_PATH, 260 characters, for Windows' plain paths): a folder tree
// can be built deeper than any one open() can name. Such a file must still be
// checked, so every reader opens through OpenPath(). On Linux it falls back to
// walking the path in pieces, each piece opened relative to the folder before
// it (openat), when the whole path is too long; on Windows it opens the
// path's "\\?\" form, which reaches 32,767 characters.
//
// Descriptors are C runtime descriptors on both systems (on Windows they wrap
// a handle that shares read, write and delete with other programs), so
// fstat() and close() apply to them; read at an offset through ReadAt().
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>

#include "lib/os_path.h"

#ifdef _WIN32
#include <io.h>
// The flags of OpenPath() that Windows' C runtime lacks. O_DIRECTORY opens a
// folder; O_PATH only asks about the entry; the others change nothing there.
#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x200000
#endif
#ifndef O_PATH
#define O_PATH 0x400000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
using ssize_t = long long;
#endif

namespace kv {

// open(2) on `path`, also when it is longer than the system's limit. Returns
// the descriptor, or -1 with errno set (as open() would). O_CLOEXEC is added;
// on Windows the file is always opened in binary mode.
int OpenPath(const OsPath& path, int flags, unsigned mode = 0);

#ifndef _WIN32
// open(2) relative to a folder descriptor (openat), with the same fallback
// for a long relative path.
int OpenPathAt(int dir_fd, const std::filesystem::path& path, int flags, unsigned mode = 0);
#endif

// stat(2) on `path` (links followed), also when it is longer than the limit.
// False with errno set when it cannot be reached.
[[nodiscard]] bool StatPath(const OsPath& path, struct stat& st);

// pread(2): up to `count` bytes at `offset`, without moving the descriptor's
// own position (so several readers may share it). Returns the count read, 0
// at the end, or -1 with errno set; interrupted reads are retried.
ssize_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset);

// write(2) of up to `size` bytes (Windows' C runtime takes at most 2^31-1
// at a time: a larger count is written in part). Interrupted writes are
// retried; the count written, or -1 with errno set.
[[nodiscard]] ssize_t WriteSome(int fd, const void* data, size_t size);

// fsync(2): the descriptor's data on the disk (FlushFileBuffers on
// Windows). 0, or -1 with errno set.
[[nodiscard]] int FlushDescriptor(int fd);

// rename(2), replacing `to` when it exists (on Windows too, where rename()
// refuses to). False with errno set.
[[nodiscard]] bool RenameReplacing(const OsPath& from, const OsPath& to);

// Moves `from` to `to` unless something is there; false with errno EEXIST
// when it is (and with errno set on other failures).
[[nodiscard]] bool RenameNoReplace(const OsPath& from, const OsPath& to);

// link(2): a second name for the same file. False with errno set.
[[nodiscard]] bool HardLink(const OsPath& existing, const OsPath& new_name);

// fopen() of a path given as UTF-8 text or a path.
std::FILE* OpenStdio(const OsPath& path, const char* mode);

}  // namespace kv
