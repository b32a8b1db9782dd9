#include "update/folder_lock.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/long_path.h"
#include "lib/os_path.h"

#ifdef _WIN32
#include <windows.h>

#include "lib/md5.h"
#include "lib/str_utils.h"
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kv {

FolderLock::FolderLock(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
#ifdef _WIN32
  // One name for one folder however it is written: its absolute form,
  // upper-cased (Windows' file names ignore case).
  std::filesystem::path full = std::filesystem::absolute(folder, ec).lexically_normal();
  std::string text = PathUtf8(full);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  for (char& c : text) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name = "Local\\KelvoSweeperUpdate-" + MD5ToString(MD5OfString(text));
  mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex_) error_ = name + ": error " + std::to_string(GetLastError());
#else
  fd_ = OpenPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) error_ = folder.string() + ": " + std::strerror(errno);
#endif
}

FolderLock::~FolderLock() {
  Unlock();
#ifdef _WIN32
  if (mutex_) CloseHandle(mutex_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

bool FolderLock::TryLock() {
  if (held_) return true;
#ifdef _WIN32
  if (!mutex_) return false;
  // WAIT_ABANDONED: its holder ended without releasing it; it is ours now.
  const DWORD got = WaitForSingleObject(mutex_, 0);
  held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
#else
  if (fd_ < 0) return false;
  held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
  return held_;
}

void FolderLock::Unlock() {
  if (!held_) return;
#ifdef _WIN32
  ReleaseMutex(mutex_);
#else
  ::flock(fd_, LOCK_UN);
#endif
  held_ = false;
}

}  // namespace kv
