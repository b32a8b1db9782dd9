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
    current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return -1;
    owned = true;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  for (;;) {
    // The longest run of whole names that fits in one piece.
    size_t cut = path.size();
    if (cut > kPieceLimit) {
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
    if (path.empty()) path = ".";
  }
}

}  // namespace

int OpenPathAt(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode) {
  const std::string& text = path.native();
  if (text.size() <= kPieceLimit) return ::openat(dir_fd, text.c_str(), flags | O_CLOEXEC, mode);
  return WalkAndOpen(dir_fd, text, flags, mode);
}

int OpenPath(const std::filesystem::path& path, int flags, mode_t mode) {
  return OpenPathAt(AT_FDCWD, path, flags, mode);
}

bool StatPath(const std::filesystem::path& path, struct stat& st) {
  const std::string& text = path.native();
  if (text.size() <= kPieceLimit) return ::stat(text.c_str(), &st) == 0;
  // O_PATH opens anything, a device or a FIFO included, without touching it.
  const int fd = OpenPath(path, O_PATH);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace kv
