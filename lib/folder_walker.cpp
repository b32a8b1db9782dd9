/*
 * Walks a folder tree depth first on POSIX systems and reports what it finds through the caller's
 * callbacks. Walk opens the root and passes its descriptor to WalkOpen, which lists one folder to
 * the end, reporting files as they come and only collecting the subfolders, then closes the
 * listing and recurses into them. The levels share one path string: a level may change it on the
 * way down, but must hand it back as it got it.
 */
#include "lib/folder_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/long_path.h"

namespace kv {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// The path of `name` inside the folder `path` ("/" stays single).
std::string Join(const std::string& path, const char* name) {
  std::string out = path;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

long FolderWalker::RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    // The limit is read back after the attempt, so the value returned is the one in force even
    // when the raise was refused.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

void FolderWalker::Walk(const std::string& root) {
  const int fd = OpenPath(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) {
    if (events_.OnError) events_.OnError(root, Reason(errno));
    return;
  }
  std::string path = root;
  WalkOpen(fd, path);
  ::close(fd);
}

void FolderWalker::WalkOpen(int fd, std::string& path) {
  // The listing gets a descriptor of its own; `fd` stays open for opening
  // the subfolders once the listing is closed, so each level holds one.
  const int list_fd = ::dup(fd);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!dir) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    if (list_fd >= 0) ::close(list_fd);
    if (events_.OnError) events_.OnError(path, Reason(err));
    return;
  }
  std::vector<std::string> folders;
  for (;;) {
    if (Stopped()) break;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno && events_.OnError) events_.OnError(path, Reason(errno));
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      folders.emplace_back(name);
      continue;
    }
    if (type == DT_REG) {
      if (events_.OnFile) events_.OnFile(Join(path, name));
      continue;
    }
    // Unknown kinds and links: ask. A link is followed to what it names.
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (events_.OnError) events_.OnError(Join(path, name), Reason(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The second look follows the link, so st now describes the target and the regular-file test
      // below judges that.
      if (::fstatat(fd, name, &st, 0) != 0) {
        if (events_.OnSkipped) events_.OnSkipped(Join(path, name), "dangling link");
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;  // visited where it really lives
    } else if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      if (events_.OnFile) events_.OnFile(Join(path, name));
    } else if (events_.OnSkipped) {
      events_.OnSkipped(Join(path, name), "not a regular file");
    }
  }
  ::closedir(dir);

  const size_t length = path.size();
  for (const std::string& name : folders) {
    if (Stopped()) break;
    // Cut back to this folder first, as path still ends in the previous subfolder: after "/a/b",
    // the next name "c" must give "/a/c".
    path = Join(path.substr(0, length), name.c_str());
    if (events_.OnFolder && !events_.OnFolder(path)) continue;
    // O_NOFOLLOW makes the open fail if the name has become a link since it was listed.
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (child < 0) {
      if (events_.OnError) events_.OnError(path, Reason(errno));
      continue;
    }
    WalkOpen(child, path);
    ::close(child);
  }
  path.resize(length);
}

}  // namespace kv
