// What a file was when it was checked, and the file reached again without
// following a link anywhere on its path, so that what a clean removes is
// what was checked and what a restore writes lands where it was asked to.
//
// A check reads a file by its path. Between the check and the removal the
// path may come to name something else: a folder on the way replaced by a
// symbolic link to another folder, the file replaced or rewritten. So a
// check keeps the file's identity (FileIdentity: its real path, device,
// inode, size, change time and the content digest the check computed), and
// a removal reaches the file through held folders (HeldFolder: every folder
// of the path opened inside the one before it, none of them a link),
// compares what it opened with what was checked, reads its backup from the
// very descriptor it compared, and removes the name through the held parent
// only while that name still names the same file (HeldEntry).
//
// POSIX: openat() piece by piece with O_NOFOLLOW, fstatat(AT_SYMLINK_NOFOLLOW),
// unlinkat() and renameat2() through the held parent's descriptor. Windows
// (held_file_win32.cpp): every folder of the path opened with
// FILE_FLAG_OPEN_REPARSE_POINT and held without FILE_SHARE_DELETE (so none
// can be renamed away), identities by GetFileInformationByHandle, deletion
// through FileDispositionInfo on the compared handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/md5.h"
#include "lib/os_path.h"

namespace kv {

struct FileIdentity {
  // False: the object could not be looked at when it was checked; nothing
  // then is the same as it.
  bool known = false;
  // Absolute, with every link that stood on the way when it was checked
  // resolved; the path a removal walks without following links.
  std::filesystem::path real_path;
  bool folder = false;
  uint64_t device = 0, inode = 0, size = 0;
  // The change time (status change: any write, rename, link or mode change
  // moves it), seconds and nanoseconds.
  int64_t change_sec = 0, change_nsec = 0;
  // The content's MD5 as the check computed it; all zero when it computed
  // none (then only the other fields are compared).
  TMD5Digest md5{};

  bool HasDigest() const {
    for (uint8_t b : md5)
      if (b) return true;
    return false;
  }
  // Whether `now` (an identity taken from an open descriptor, without a
  // digest) is this very object, unchanged: device, inode, kind, and for
  // files size and change time.
  bool SameObject(const FileIdentity& now) const {
    if (!known || !now.known) return false;
    if (device != now.device || inode != now.inode || folder != now.folder) return false;
    if (folder) return true;  // a folder's own change time moves with every entry made or removed in it
    return size == now.size && change_sec == now.change_sec && change_nsec == now.change_nsec;
  }
};

// The identity of what `path` names now, links followed as a reader follows
// them, with `md5` (all zero: none) as its digest. `known` is false when it
// cannot be reached.
FileIdentity IdentityOf(const OsPath& path, const TMD5Digest& md5 = {});

// A folder reached from the root of its path, each folder opened inside the
// one before it and none of them a link; held open, so that the names below
// it are looked up in this folder and not in whatever its path names later.
class HeldFolder {
 public:
  // `path` must be absolute and hold no "." or ".." part. With `create`,
  // missing folders are made (mode 0777 less the umask). Null with `error`
  // set when a part is missing, is a link or is not a folder.
  static std::unique_ptr<HeldFolder> Open(const std::filesystem::path& path, bool create, std::string& error);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // openat() of an entry of this folder; a link is never followed (it fails
  // with ELOOP). `flags` as for open(); -1 with errno set.
  int OpenIn(const std::string& name, int flags, unsigned mode = 0) const;
  // The identity of the entry itself (a link is a link); known false when
  // there is none.
  FileIdentity StatIn(const std::string& name) const;
  // Renames an entry of this folder unless `to` exists (errno EEXIST then).
  bool RenameNoReplaceIn(const std::string& from, const std::string& to) const;
  // Removes the entry (a folder must be empty); false with errno set.
  bool RemoveIn(const std::string& name, bool folder) const;

 private:
  HeldFolder() = default;
  friend class HeldEntry;
  std::filesystem::path path_;
#ifdef _WIN32
  std::vector<void*> handles_;  // every folder from the root down, held
#else
  int fd_ = -1;
#endif
};

// A file or folder opened through its held parent.
class HeldEntry {
 public:
  // Opens the entry at `path` (as HeldFolder::Open takes it) for reading;
  // the entry itself must not be a link, and must be a folder when `folder`
  // says so and a regular file otherwise. Null with `error` set.
  static std::unique_ptr<HeldEntry> Open(const std::filesystem::path& path, bool folder, std::string& error);
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

  // What the open entry is now (without a digest).
  FileIdentity Identity() const;
  // A read-only descriptor of the open entry (a C runtime descriptor on
  // Windows), owned by this object.
  int Descriptor() const { return fd_; }
  // Whether the entry's name in the held parent still names the open entry.
  bool StillInPlace() const;
  // Removes the entry's name through the held parent, only while it still
  // names the open entry (a folder must be empty by then). False with
  // `error` set.
  [[nodiscard]] bool Remove(std::string& error);
  // A folder: removes everything below it, deepest first, through
  // descriptors, never following a link. `each` hears every entry: its path
  // relative to the folder ('/' between parts), whether it is a folder, and
  // "" or why it stays. True when everything went.
  [[nodiscard]] bool RemoveContents(
      const std::function<void(const std::string& relative, bool folder, const std::string& error)>& each);

 private:
  HeldEntry() = default;
  std::unique_ptr<HeldFolder> parent_;
  std::string name_;
  bool folder_ = false;
  int fd_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // the entry, opened for reading and deletion
#endif
};

}  // namespace kv
