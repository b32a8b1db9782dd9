// Windows: folders and files opened by handle with
// FILE_FLAG_OPEN_REPARSE_POINT (a symbolic link or junction is opened as
// itself, and refused), every folder of a path held without
// FILE_SHARE_DELETE so that none can be renamed or replaced while it is
// held, identities by GetFileInformationByHandle, and deletion through
// FileDispositionInfo on the very handle that was compared.
#include "lib/held_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "lib/long_path.h"

namespace kv {
namespace fs = std::filesystem;

namespace {

// RemoveBelow calls itself once per folder level, so this bounds its stack use. The first call has
// depth 0; a folder met at depth 1000 is reported and left in place, not entered.
constexpr int kMaxRemoveDepth = 1000;

// Adds the prefix that lets wide Win32 calls take paths longer than MAX_PATH: "C:\a" becomes
// "\\?\C:\a" and "\\server\share" becomes "\\?\UNC\server\share". The prefix also turns off the
// system's own path normalization, so the text must already be absolute, with backslashes and no
// "." or ".." parts.
std::wstring Extended(const fs::path& path) {
  std::wstring text = path.native();
  // Tested before the network form, because a prefixed path also begins with two backslashes.
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

// Takes the code before any string work. Another Win32 call between the failure and this one could
// replace it.
std::string LastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  return what + ": Windows error " + std::to_string(code);
}

// Both queries must succeed, otherwise the result has `known` false and SameObject never matches
// it. `real_path` and `md5` are left for the caller to fill.
FileIdentity FromHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return {};
  FileIdentity id;
  id.known = true;
  id.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  id.device = info.dwVolumeSerialNumber;
  // The file index comes in two halves: high 1 and low 2 give 0x100000002. It is unique only
  // within a volume, so it is compared together with `device`.
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // ChangeTime: 100 ns units since 1601.
  const uint64_t change = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  // 25000000 units give 2 seconds and 500000000 nanoseconds. The count still starts in 1601, which
  // does no harm while it is compared only with values made here.
  id.change_sec = static_cast<int64_t>(change / 10000000u);
  id.change_nsec = static_cast<int64_t>(change % 10000000u) * 100;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) id.inode ^= 0x8000000000000000ull;  // never the object
  return id;
}

// CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, so the flag is given for files
// and folders alike.
HANDLE OpenEntry(const fs::path& path, DWORD access, DWORD share) {
  return ::CreateFileW(Extended(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A handle that cannot be queried counts as a link, so callers refuse it.
bool IsReparse(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return !::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The handle needs DELETE access. This only marks the entry; it goes once its handles are closed,
// and marking a folder that still holds something fails.
bool DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Empties `folder` but leaves the folder itself to the caller. A failure is reported through
// `each` and makes the result false, yet the walk goes on, so one stuck entry does not keep its
// siblings.
bool RemoveBelow(const fs::path& folder, const std::string& prefix, int depth,
                 const std::function<void(const std::string&, bool, const std::string&)>& each) {
  bool all = true;
  std::error_code ec;
  std::vector<fs::path> entries;
  // The names are collected before anything is deleted, so the deletions cannot disturb the
  // listing. If it breaks off midway, the names found so far are still processed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    each(prefix.empty() ? "." : prefix, true, "cannot be listed whole: " + ec.message());
    all = false;
  }
  for (const auto& entry : entries) {
    const std::string name = PathUtf8(entry.filename());
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // Without FILE_SHARE_DELETE nobody else can rename or delete the entry while this handle is
    // open, so the recursion by path below stays in the folder opened here. The open fails if
    // another process holds the entry without sharing deletion.
    HANDLE h = OpenEntry(entry, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
      each(relative, false, LastError("cannot be opened"));
      all = false;
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(h, &info);
    // A junction carries the directory attribute too. Testing the reparse bit makes it go as a
    // link, with the contents of its target left alone.
    const bool folder_entry = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder_entry) {
      if (depth >= kMaxRemoveDepth) {
        each(relative, true, "nested too deep to be removed");
        ::CloseHandle(h);
        all = false;
        continue;
      }
      // The child's contents must go before the child. If some stay, deleting it would fail, so it
      // is reported and skipped.
      if (!RemoveBelow(entry, relative, depth + 1, each)) {
        ::CloseHandle(h);
        each(relative, true, "not removed: part of what it holds stays");
        all = false;
        continue;
      }
    }
    const bool gone = DeleteByHandle(h);
    // Read before CloseHandle, which may change the last error.
    const std::string why = gone ? "" : LastError(relative);
    ::CloseHandle(h);
    each(relative, folder_entry, why);
    all = gone && all;
  }
  return all;
}

}  // namespace

// Unlike OpenEntry this leaves out FILE_FLAG_OPEN_REPARSE_POINT, so the handle is on the final
// target of any links.
FileIdentity IdentityOf(const OsPath& path, const TMD5Digest& md5) {
  HANDLE h = ::CreateFileW(Extended(path.path()).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  FileIdentity id = FromHandle(h);
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(h);
  if (id.known) {
    // On success `n` is the length without the terminator; it is 0 on failure and the needed size
    // when the buffer is too small.
    if (n > 0 && n < buffer.size()) {
      buffer.resize(n);
      // Undoes what Extended adds. The UNC form goes first because it also begins with the shorter
      // prefix: "\\?\UNC\server\share" loses 8 characters and gets two backslashes back.
      if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) buffer = L"\\\\" + buffer.substr(8);
      else if (buffer.rfind(L"\\\\?\\", 0) == 0) buffer = buffer.substr(4);
      id.real_path = fs::path(buffer);
    } else {
      std::error_code ec;
      // This fallback works on the text alone and resolves no links; HeldFolder::Open refuses any
      // that remain among the folders.
      id.real_path = fs::absolute(path.path(), ec).lexically_normal();
    }
  }
  id.md5 = md5;
  return id;
}

// ---- HeldFolder ----

std::unique_ptr<HeldFolder> HeldFolder::Open(const fs::path& path, bool create, std::string& error) {
  if (!path.is_absolute()) {
    error = PathUtf8(path) + ": not an absolute path";
    return nullptr;
  }
  // Owned from the start, so each early return below closes the folders held so far.
  std::unique_ptr<HeldFolder> held(new HeldFolder);
  held->path_ = path;
  fs::path reached = path.root_path();
  auto hold = [&](const fs::path& folder) {
    HANDLE h = OpenEntry(folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The error code is set after CloseHandle, so that the loop below can tell a refused link from
    // a failed open.
    if (IsReparse(h)) {
      ::CloseHandle(h);
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return false;
    }
    held->handles_.push_back(h);
    return true;
  };
  if (!hold(reached)) {
    error = LastError(PathUtf8(reached));
    return nullptr;
  }
  for (const auto& part : path.relative_path()) {
    // A trailing separator yields an empty last part.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      error = PathUtf8(path) + ": names a parent folder (\"..\")";
      return nullptr;
    }
    reached /= part;
    if (hold(reached)) continue;
    if (::GetLastError() == ERROR_CANT_ACCESS_FILE) {
      error = PathUtf8(reached) + ": is a symbolic link or junction";
      return nullptr;
    }
    // ERROR_ALREADY_EXISTS is accepted because another process may have made the folder in the
    // meantime; the second hold() then checks that it is not a link. Folders made here stay even
    // if a later part fails.
    if (create && (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND) &&
        (::CreateDirectoryW(Extended(reached).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) &&
        hold(reached))
      continue;
    error = LastError(PathUtf8(reached));
    return nullptr;
  }
  return held;
}

HeldFolder::~HeldFolder() {
  // Deepest first, so no folder is let go before the ones below it.
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) ::CloseHandle(static_cast<HANDLE>(*it));
}

int HeldFolder::OpenIn(const std::string& name, int flags, unsigned mode) const {
  const fs::path file = path_ / Utf8Path(name);
  // A link in the entry's place is refused, as O_NOFOLLOW refuses it.
  const DWORD attributes = ::GetFileAttributesW(Extended(file).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so it is ruled out first.
  // A name that does not exist yet goes on to OpenPath with the caller's flags.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = ELOOP;
    return -1;
  }
  return OpenPath(file, flags & ~O_NOFOLLOW, mode);
}

FileIdentity HeldFolder::StatIn(const std::string& name) const {
  const fs::path file = path_ / Utf8Path(name);
  HANDLE h = OpenEntry(file, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (h == INVALID_HANDLE_VALUE) return {};
  FileIdentity id = FromHandle(h);
  ::CloseHandle(h);
  // Set even when the query failed, so callers test `known` and not the path.
  id.real_path = file;
  return id;
}

bool HeldFolder::RenameNoReplaceIn(const std::string& from, const std::string& to) const {
  return RenameNoReplace(path_ / Utf8Path(from), path_ / Utf8Path(to));
}

// The folder flag is not needed, since deletion by handle is the same for both kinds. A failed
// open gives ENOENT, a refused deletion such as a folder with entries EACCES.
bool HeldFolder::RemoveIn(const std::string& name, bool) const {
  HANDLE h = OpenEntry(path_ / Utf8Path(name), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    return false;
  }
  const bool gone = DeleteByHandle(h);
  ::CloseHandle(h);
  if (!gone) errno = EACCES;
  return gone;
}

// ---- HeldEntry ----

std::unique_ptr<HeldEntry> HeldEntry::Open(const fs::path& path, bool folder, std::string& error) {
  const fs::path name = path.filename();
  // The name is empty for a root or a path ending in a separator.
  if (name.empty() || name == "." || name == "..") {
    error = PathUtf8(path) + ": names no file";
    return nullptr;
  }
  std::unique_ptr<HeldEntry> held(new HeldEntry);
  held->parent_ = HeldFolder::Open(path.parent_path(), false, error);
  if (!held->parent_) return nullptr;
  held->name_ = PathUtf8(name);
  held->folder_ = folder;
  // Others may keep it open for writing (a change moves its change time,
  // compared after the copy); the deletion goes through this very handle.
  HANDLE h = OpenEntry(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError(PathUtf8(path));
    return nullptr;
  }
  // Stored before the checks, so that the destructor closes it on each return below.
  held->handle_ = h;
  const FileIdentity id = FromHandle(h);
  if (IsReparse(h)) {
    error = PathUtf8(path) + ": is a symbolic link or junction";
    return nullptr;
  }
  if (!id.known || id.folder != folder) {
    error = PathUtf8(path) + (folder ? ": not a folder" : ": not a regular file");
    return nullptr;
  }
  // A descriptor for readers, over a second handle to the same open file.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, GENERIC_READ, FALSE, 0)) {
    error = LastError(PathUtf8(path));
    return nullptr;
  }
  // On success the descriptor owns `dup` and _close() closes it; on failure it is still ours to
  // close.
  held->fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_RDONLY | _O_BINARY);
  if (held->fd_ < 0) {
    ::CloseHandle(dup);
    error = PathUtf8(path) + ": cannot be read";
    return nullptr;
  }
  return held;
}

// `parent_` is destroyed after this body, so the folders stay held until the entry is closed. An
// entry marked by Remove needs both closes.
HeldEntry::~HeldEntry() {
  if (fd_ >= 0) ::_close(fd_);
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

FileIdentity HeldEntry::Identity() const {
  FileIdentity id = FromHandle(static_cast<HANDLE>(handle_));
  id.real_path = parent_->Path() / Utf8Path(name_);
  return id;
}

// Size and change time are left out: a write alters them without changing which file the name
// leads to. Content changes are for SameObject to find.
bool HeldEntry::StillInPlace() const {
  const FileIdentity open = Identity(), named = parent_->StatIn(name_);
  return open.known && named.known && open.device == named.device && open.inode == named.inode;
}

bool HeldEntry::Remove(std::string& error) {
  // The deletion follows the open object wherever its name went. Without this test a file renamed
  // since it was opened would be deleted under its new name.
  if (!StillInPlace()) {
    error = PathUtf8(parent_->Path() / Utf8Path(name_)) + ": changed since it was checked";
    return false;
  }
  // The open handle is the compared object: deleting through it can reach
  // nothing else.
  if (!DeleteByHandle(static_cast<HANDLE>(handle_))) {
    error = LastError(PathUtf8(parent_->Path() / Utf8Path(name_)));
    return false;
  }
  return true;
}

// The folder itself stays, and Remove can take it afterwards. The empty prefix makes reported
// paths start below it, as in "a" and "a/b".
bool HeldEntry::RemoveContents(
    const std::function<void(const std::string& relative, bool folder, const std::string& error)>& each) {
  if (!folder_) return true;
  return RemoveBelow(parent_->Path() / Utf8Path(name_), "", 0, each);
}

}  // namespace kv
