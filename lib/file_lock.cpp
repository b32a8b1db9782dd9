/*
 * Takes the lock in the constructor and drops it in the destructor, so holding the object is
 * holding the lock.
 */
#include "lib/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lib/long_path.h"

namespace kv {

FileLock::FileLock(const std::filesystem::path& file) {
  fd_ = OpenPath(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error(file.string() + ": cannot be locked: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw std::runtime_error(file.string() + ": cannot be locked: not a regular file");
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; the lock is then requested again.
    if (errno == EINTR) continue;
    // Kept now, because close() may change errno before the message is built.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(file.string() + ": cannot be locked: " + std::strerror(err));
  }
}

FileLock::~FileLock() {
  ::close(fd_);  // the lock goes with the descriptor
}

}  // namespace kv
