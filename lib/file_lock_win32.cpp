// Windows: the lock file opened without following a reparse point and
// locked whole with LockFileEx.
#include "lib/file_lock.h"

#include <io.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "lib/os_path.h"

namespace kv {

FileLock::FileLock(const std::filesystem::path& file) {
  // The "\\?\" prefix lifts the usual path length limit but needs a full path, hence absolute().
  // Sharing read and write lets a second locker open the file and wait for the lock instead of
  // failing here.
  HANDLE h = ::CreateFileW((L"\\\\?\\" + std::filesystem::absolute(file).native()).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error(PathUtf8(file) + ": cannot be locked: Windows error " + std::to_string(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // A link was opened as itself, so its reparse attribute shows here and it is refused.
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(h);
    throw std::runtime_error(PathUtf8(file) + ": cannot be locked: not a regular file");
  }
  // A zero offset with both length halves at their maximum covers the whole file; without a
  // fail-immediately flag the call waits.
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    throw std::runtime_error(PathUtf8(file) + ": cannot be locked: Windows error " + std::to_string(code));
  }
  // On success the descriptor owns the handle.
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd_ < 0) ::CloseHandle(h);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::_close(fd_);  // closing the handle ends the lock
}

}  // namespace kv
