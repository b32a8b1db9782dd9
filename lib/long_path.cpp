/*
 * Opens, stats, reads, writes, links and renames files on Linux, and reports failure through errno
 * as the system calls do. Opening or statting a path of up to 4095 bytes is one direct call; a
 * longer one goes through WalkAndOpen, which moves from folder to folder by descriptor. The
 * rename, link and stdio functions pass the whole path in one call.
 */
#include "lib/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace kv {
namespace {

// Each piece handed to openat() stays below this; a single name is at most
// NAME_MAX (255) bytes, so a piece always fits.
constexpr size_t kPieceLimit = PATH_MAX - 1;

int WalkAndOpen(int dir_fd, std::string_view path, int flags, mode_t mode) {
  int current = dir_fd;
  bool owned = false;
  if (!path.empty() && path.front() == '/') {
    // An absolute path starts at the root whatever dir_fd is, as with openat() itself. Only
    // descriptors opened here are marked owned; the caller's dir_fd is never closed.
    current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return -1;
    owned = true;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  for (;;) {
    // The longest run of whole names that fits in one piece.
    size_t cut = path.size();
    if (cut > kPieceLimit) {
      // With slashes at 4000 and 4200 the cut falls at 4000, and the piece leaves the slash out. A
      // slash at 4095 still counts, as the piece is then exactly 4095 bytes.
      cut = path.rfind('/', kPieceLimit);
      if (cut == std::string_view::npos || cut == 0) {
        if (owned) ::close(current);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const std::string piece(path.substr(0, cut));
    if (cut == path.size()) {
      const int fd = ::openat(current, piece.c_str(), flags | O_CLOEXEC, mode);
      // close() may change errno, so the result of openat() is kept across it.
      const int err = errno;
      if (owned) ::close(current);
      errno = err;
      return fd;
    }
    const int next = ::openat(current, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (owned) ::close(current);
    if (next < 0) {
      errno = err;
      return -1;
    }
    current = next;
    owned = true;
    path.remove_prefix(cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The path ended in slashes right after the cut. "." opens the folder just reached, where an
    // empty name would fail with ENOENT.
    if (path.empty()) path = ".";
  }
}

}  // namespace

int OpenPathAt(int dir_fd, const std::filesystem::path& path, int flags, unsigned mode) {
  const std::string& text = path.native();
  if (text.size() <= kPieceLimit) return ::openat(dir_fd, text.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  return WalkAndOpen(dir_fd, text, flags, static_cast<mode_t>(mode));
}

int OpenPath(const OsPath& path, int flags, unsigned mode) { return OpenPathAt(AT_FDCWD, path.path(), flags, mode); }

bool StatPath(const OsPath& path, struct stat& st) {
  const std::string& text = path.path().native();
  if (text.size() <= kPieceLimit) return ::stat(text.c_str(), &st) == 0;
  // O_PATH opens anything, a device or a FIFO included, without touching it.
  const int fd = OpenPath(path, O_PATH);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, &st) == 0;
  // Saved because close() may overwrite the errno that fstat() set.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

ssize_t WriteSome(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int FlushDescriptor(int fd) { return ::fsync(fd); }

bool RenameReplacing(const OsPath& from, const OsPath& to) {
  return ::rename(from.path().c_str(), to.path().c_str()) == 0;
}

bool RenameNoReplace(const OsPath& from, const OsPath& to) {
  const char* a = from.path().c_str();
  const char* b = to.path().c_str();
  if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the flag is not supported. Others, EEXIST for a taken name
  // included, go straight to the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name.
  if (::link(a, b) != 0) return false;
  ::unlink(a);
  return true;
}

bool HardLink(const OsPath& existing, const OsPath& new_name) {
  return ::link(existing.path().c_str(), new_name.path().c_str()) == 0;
}

std::FILE* OpenStdio(const OsPath& path, const char* mode) { return std::fopen(path.path().c_str(), mode); }

ssize_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    // A signal that arrives before any byte was read gives EINTR; a short count is returned as it
    // is.
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace kv
