/*
 * Works on files and folders through held descriptors, so that an operation stays tied to the
 * folder that was opened even if its path is renamed meanwhile. HeldFolder reaches a folder one
 * component at a time from "/", refusing links, and then acts on names inside it. HeldEntry holds
 * one entry together with its parent HeldFolder and checks that the name still leads to the entry
 * before removing it. To remove a folder that is not empty, RemoveContents must run before Remove.
 */
#include "lib/held_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/long_path.h"

namespace kv {
namespace fs = std::filesystem;

namespace {

// Folders nested deeper than this below a removed folder are left (and
// reported): each level holds a descriptor.
constexpr int kMaxRemoveDepth = 1000;

// Device and inode together name the object; size and change time can show that it was altered
// since. real_path and md5 are left for the caller to fill.
FileIdentity FromStat(const struct stat& st) {
  FileIdentity id;
  id.known = true;
  id.folder = S_ISDIR(st.st_mode);
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.change_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id.change_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return id;
}

// The path the kernel knows for an open descriptor; empty when it cannot
// say (a path longer than a page, a file already unlinked).
fs::path PathOfDescriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink adds no NUL and cuts long text without an error, so a result that fills the buffer
  // counts as cut. Targets that do not begin with "/" belong to things without a path, such as
  // pipes.
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() || buffer[0] != '/') return {};
  std::string text(buffer.data(), static_cast<size_t>(n));
  // The kernel marks an unlinked file by this 10-character ending. A file whose real name ends so
  // also gets an empty path.
  if (text.size() > 10 && text.compare(text.size() - 10, 10, " (deleted)") == 0) return {};
  return fs::path(text);
}

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Removes what the folder fd holds, contents before their folder, and reports outcomes through
// each, with an empty error on success. A failure does not stop the work on the other entries, but
// makes the result false. prefix serves the reports alone: the work goes through fd.
bool RemoveBelow(int fd, const std::string& prefix, int depth,
                 const std::function<void(const std::string&, bool, const std::string&)>& each) {
  const int listing = ::dup(fd);
  if (listing < 0) {
    each(prefix.empty() ? "." : prefix, true, Reason("cannot be listed", errno));
    return false;
  }
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int err = errno;
    ::close(listing);
    each(prefix.empty() ? "." : prefix, true, Reason("cannot be listed", err));
    return false;
  }
  // The names are gathered and the listing closed before anything is removed, so deletions do not
  // disturb readdir and no listing stays open during the recursion.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int list_error = errno;
  ::closedir(dir);
  bool all = true;
  if (list_error != 0) {
    each(prefix.empty() ? "." : prefix, true, Reason("cannot be listed whole", list_error));
    all = false;
  }
  for (const auto& name : names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link count as an entry of its own: it is unlinked below and its
    // target is not touched.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      each(relative, false, Reason("cannot be looked at", errno));
      all = false;
      continue;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
      if (depth >= kMaxRemoveDepth) {
        each(relative, true, "nested too deep to be removed");
        all = false;
        continue;
      }
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        each(relative, true, Reason("cannot be opened", errno));
        all = false;
        continue;
      }
      struct stat opened {};
      // The name could have passed to another folder between fstatat and openat. Unless device and
      // inode match, nothing below it is removed.
      const bool same = ::fstat(child, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
      const bool below = same && RemoveBelow(child, relative, depth + 1, each);
      ::close(child);
      if (!same) {
        each(relative, true, "changed while it was removed");
        all = false;
        continue;
      }
      if (!below) {
        each(relative, true, "not removed: part of what it holds stays");
        all = false;
        continue;
      }
    }
    if (::unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      each(relative, folder, Reason(relative, errno));
      all = false;
      continue;
    }
    each(relative, folder, "");
  }
  return all;
}

}  // namespace

FileIdentity IdentityOf(const OsPath& path, const TMD5Digest& md5) {
  // O_PATH needs no read permission on the file itself and does not block on a FIFO.
  const int fd = OpenPath(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  FileIdentity id;
  if (::fstat(fd, &st) == 0) {
    id = FromStat(st);
    id.real_path = PathOfDescriptor(fd);
  }
  ::close(fd);
  if (id.known && id.real_path.empty()) {
    // The kernel cannot name it (a very long path): the path as given,
    // made absolute, which the removal then walks as it stands.
    std::error_code ec;
    id.real_path = fs::absolute(path.path(), ec).lexically_normal();
  }
  id.md5 = md5;
  return id;
}

// ---- HeldFolder ----

std::unique_ptr<HeldFolder> HeldFolder::Open(const fs::path& path, bool create, std::string& error) {
  if (!path.is_absolute()) {
    error = path.string() + ": not an absolute path";
    return nullptr;
  }
  std::unique_ptr<HeldFolder> held(new HeldFolder);
  held->path_ = path;
  held->fd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held->fd_ < 0) {
    error = Reason("/", errno);
    return nullptr;
  }
  fs::path reached = "/";
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      error = path.string() + ": names a parent folder (\"..\")";
      return nullptr;
    }
    reached /= part;
    int next = ::openat(held->fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means the folder was made by someone else meanwhile. It is opened again with the
      // same flags, so a link or a file put there is still refused.
      if (::mkdirat(held->fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = Reason(reached.string() + ": cannot be made", errno);
        return nullptr;
      }
      next = ::openat(held->fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved because fstatat, called only to learn whether a link is to blame, may overwrite
      // errno.
      const int err = errno;
      struct stat st {};
      if (::fstatat(held->fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        error = reached.string() + ": is a symbolic link";
      else
        error = Reason(reached.string(), err);
      return nullptr;
    }
    struct stat st {};
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      // O_PATH with O_NOFOLLOW hands out the link itself.
      error = reached.string() + (S_ISLNK(st.st_mode) ? ": is a symbolic link" : ": not a folder");
      ::close(next);
      return nullptr;
    }
    ::close(held->fd_);
    // The child replaces its parent, so one descriptor is held between steps; on an early return
    // the destructor of held closes it.
    held->fd_ = next;
  }
  return held;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int HeldFolder::OpenIn(const std::string& name, int flags, unsigned mode) const {
  // O_NOFOLLOW covers just the last component, so name is to be a plain entry name without "/".
  // mode matters only when flags create a file.
  return ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

FileIdentity HeldFolder::StatIn(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  FileIdentity id = FromStat(st);  // a link has an inode of its own: never the object it names
  id.real_path = path_ / name;
  return id;
}

bool HeldFolder::RenameNoReplaceIn(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS say that the flag or the call is not supported. Another error, such as
  // EEXIST for a taken name, is final. The fallback serves files, since folders cannot be hard
  // linked.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return false;
  ::unlinkat(fd_, from.c_str(), 0);
  return true;
}

bool HeldFolder::RemoveIn(const std::string& name, bool folder) const {
  return ::unlinkat(fd_, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

// ---- HeldEntry ----

std::unique_ptr<HeldEntry> HeldEntry::Open(const fs::path& path, bool folder, std::string& error) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    error = path.string() + ": names no file";
    return nullptr;
  }
  std::unique_ptr<HeldEntry> held(new HeldEntry);
  held->parent_ = HeldFolder::Open(path.parent_path(), false, error);
  if (!held->parent_) return nullptr;
  held->name_ = name.string();
  held->folder_ = folder;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat below then refuses. A folder
  // needs O_RDONLY so that RemoveContents can list it.
  held->fd_ = held->parent_->OpenIn(held->name_, O_RDONLY | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (held->fd_ < 0) {
    error = errno == ELOOP ? path.string() + ": is a symbolic link" : Reason(path.string(), errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(held->fd_, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    error = path.string() + (folder ? ": not a folder" : ": not a regular file");
    return nullptr;
  }
  return held;
}

HeldEntry::~HeldEntry() {
  if (fd_ >= 0) ::close(fd_);
}

FileIdentity HeldEntry::Identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  FileIdentity id = FromStat(st);
  id.real_path = parent_->Path() / name_;
  return id;
}

bool HeldEntry::StillInPlace() const {
  // The open descriptor keeps the inode from being reused, so equal device and inode mean the same
  // object. Size and times are not compared: a file rewritten in place still passes.
  const FileIdentity open = Identity(), named = parent_->StatIn(name_);
  return open.known && named.known && open.device == named.device && open.inode == named.inode;
}

bool HeldEntry::Remove(std::string& error) {
  if (!StillInPlace()) {
    error = (parent_->Path() / name_).string() + ": changed since it was checked";
    return false;
  }
  // A folder must be empty by now, or this fails and the reason goes to error.
  if (!parent_->RemoveIn(name_, folder_)) {
    error = Reason((parent_->Path() / name_).string(), errno);
    return false;
  }
  return true;
}

bool HeldEntry::RemoveContents(
    const std::function<void(const std::string& relative, bool folder, const std::string& error)>& each) {
  if (!folder_) return true;
  return RemoveBelow(fd_, "", 0, each);
}

}  // namespace kv
