// An exclusive lock on a file in a folder the program owns: while a
// FileLock lives, every other FileLock on the same file, in this process
// or another, waits. Serializes changes that span several files of one
// folder (the quarantine's records and contents).
//
// The lock file is opened without following a link (O_NOFOLLOW) and must
// be a regular file; POSIX locks it with flock(), Windows with LockFileEx
// (file_lock_win32.cpp). The lock goes with the process, however it ends.
#pragma once

#include <filesystem>

namespace kv {

class FileLock {
 public:
  // Opens `file` (created, readable by its owner only, when missing) and
  // waits for the lock. Raises std::runtime_error when the file cannot be
  // opened or is not a regular file.
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kv
