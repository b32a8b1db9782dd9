/*
 * Reads a file through a descriptor held for the object's life. Each read passes the object's own
 * position_ and moves it on by the bytes received, so Seek needs no system call. Failed opens and
 * reads set the last system error before they throw.
 */
#include "lib/file_stream.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "lib/errors.h"
#include "lib/long_path.h"
#include "lib/sys_error.h"

namespace kv {

TFileStreamReadOnly::TFileStreamReadOnly(const OsPath& file_name)
    : file_name_(file_name.path()) {
  // Not blocking: a FIFO put in a file's place must not hang the reader (its
  // reads then fail instead of waiting for a writer).
  fd_ = OpenPath(file_name, O_RDONLY | O_NONBLOCK);
  if (fd_ < 0) {
    // Saved at once, since the calls below may change errno.
    int err = errno;
    int code = SystemErrorFromErrno(err);
    SetLastSystemError(code);
    std::error_code ec;
    auto full = std::filesystem::absolute(file_name_, ec);
    throw EFOpenError("Cannot open file \"" + PathUtf8(ec ? file_name_ : full) + "\". " +
                          std::strerror(err) + " (code:" + std::to_string(code) + ")",
                      code);
  }
  SetLastSystemError(0);
}

TFileStreamReadOnly::~TFileStreamReadOnly() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStreamReadOnly::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  // A directory may open successfully and report a nonzero st_size, but it has no content to read.
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

size_t TFileStreamReadOnly::Read(void* buffer, size_t count) {
  const ssize_t got = ReadAt(fd_, buffer, count, static_cast<uint64_t>(position_));
  if (got >= 0) {
    // A short read advances only by what arrived; at the end, zero bytes leave the position alone.
    position_ += got;
    return static_cast<size_t>(got);
  }
  const int err = errno;
  SetLastSystemError(SystemErrorFromErrno(err));
  throw EReadError(std::string("Stream read error: ") + std::strerror(err));
}

}  // namespace kv
