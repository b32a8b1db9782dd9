// FolderWalker: visits every file under a folder, however deep the tree and
// however long the paths grow.
//
// Folders are walked through descriptors: each folder is opened relative to
// its parent (openat, fdopendir), so neither depth nor path length is limited
// by PATH_MAX; the paths handed out may be longer than it (OpenPath() and
// StatPath() reach them). One descriptor is held per level of the folder in
// hand. Names are bytes and are passed on as they are.
//
// Nothing is passed over silently: a folder that cannot be opened or read,
// and an entry whose kind cannot be learnt, is reported as an error; what is
// not a regular file (FIFO, socket, device, dangling link) as skipped.
// Symbolic links to files are followed; links to folders are not (they could
// loop, and the folder is visited where it really lives).
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace kv {

class FolderWalker {
 public:
  struct Events {
    std::function<void(const std::string& path)> OnFile;
    std::function<void(const std::string& path, const std::string& reason)> OnError;
    std::function<void(const std::string& path, const std::string& reason)> OnSkipped;
    // Asked before a subfolder is entered (not for the root); false passes
    // it by. Unset: every subfolder is entered.
    std::function<bool(const std::string& path)> OnFolder;
  };

  // `stop` (may be null) is read before every entry: once set, the walk
  // ends at once.
  FolderWalker(Events events, const std::atomic<bool>* stop = nullptr)
      : events_(std::move(events)), stop_(stop) {}

  // Walks the folder `root` (reports an error when it cannot be opened).
  void Walk(const std::string& root);

  // Raises the soft limit of open descriptors to the hard one, so that deep
  // trees can be walked; returns the limit now in force.
  static long RaiseDescriptorLimit();

 private:
  void WalkOpen(int fd, std::string& path);
  bool Stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  Events events_;
  const std::atomic<bool>* stop_;
};

}  // namespace kv
