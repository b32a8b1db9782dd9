// FolderLock: one update at a time per database folder, across processes.
// On Linux the folder itself is locked (flock on its descriptor); on Windows
// a named mutex stands for it, named after the folder's full path. The
// system drops either when its holder ends, however it ends, so a killed
// run never blocks the next one, and nothing is left in the folder.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

class FolderLock {
 public:
  // Opens `folder` (made when missing) for locking; nothing is held yet.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock when no one holds it; false when another holder has it
  // or the folder could not be opened (then Error() says why). On Windows
  // the thread that took it releases it.
  [[nodiscard]] bool TryLock();
  bool Held() const { return held_; }
  void Unlock();
  const std::string& Error() const { return error_; }

 private:
#ifdef _WIN32
  void* mutex_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
  std::string error_;
};

}  // namespace kv
