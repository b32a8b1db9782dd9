// Windows: files are opened with CreateFileW on the path's "\\?\" form and
// wrapped in a C runtime descriptor.
#include "lib/long_path.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace kv {
namespace {

// The errno value closest to a Windows error, so that callers written for
// errno see the same cases on both systems.
int ErrnoFromWin32(DWORD code) {
  // Codes not listed become EIO, so a caller that tests for a particular errno value depends on
  // its Windows code being here. RenameNoReplace, for one, reports a taken name through the EEXIST
  // group.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_HANDLE_EOF:
      return 0;
    default:
      return EIO;
  }
}

// The form of `path` that reaches past MAX_PATH: "\\?\C:\..." for a drive
// path, "\\?\UNC\server\share\..." for a network one. Relative paths are made
// absolute first ("\\?\" turns off that processing, and "/" as a separator).
std::wstring ExtendedPath(const std::filesystem::path& path) {
  std::wstring text = path.native();
  // A path that already has the "\\?\" or "\\.\" prefix goes back untouched; a second prefix would
  // make it name something else.
  if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return text;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return text;
  text = full.native();
  // This has to come before the prefix tests below: "//server/share" is recognised as a network
  // path only once its slashes are backslashes.
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  // MAX_PATH is 260, so up to 247 characters stay without a prefix and 248 or more get one. The
  // short form returned is already absolute.
  if (text.size() < MAX_PATH - 12) return text;  // short enough as it is
  // The two leading backslashes are dropped before joining: "\\server\share\a" becomes
  // "\\?\UNC\server\share\a".
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace

int OpenPath(const OsPath& path, int flags, unsigned /*mode*/) {
  const std::wstring name = ExtendedPath(path.path());
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. It is set on every call
  // because the caller may not know that the path names a folder.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & O_PATH) {
    access = FILE_READ_ATTRIBUTES;
  } else {
    // O_RDONLY is 0 and cannot be tested as a bit, so reading is the default case.
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
      case O_WRONLY: access = GENERIC_WRITE; break;
      case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
      default: access = GENERIC_READ; break;
    }
    if (flags & O_DIRECTORY) access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  }
  // The combined flags are tested before O_CREAT alone. Otherwise O_CREAT with O_EXCL would end up
  // as OPEN_ALWAYS and open an existing file instead of failing with EEXIST.
  if ((flags & O_CREAT) && (flags & O_EXCL)) disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC)) disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT) disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC) disposition = TRUNCATE_EXISTING;
  HANDLE h = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(::GetLastError());
    return -1;
  }
  // CreateFileW has no "folders only" option, so the kind is checked on the open handle. If the
  // query fails, the entry counts as not a folder.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool is_dir = ::GetFileInformationByHandle(h, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((flags & O_DIRECTORY) && !is_dir) {
    ::CloseHandle(h);
    errno = ENOTDIR;
    return -1;
  }
  int crt_flags = _O_BINARY;
  if (flags & O_WRONLY) crt_flags |= _O_WRONLY;
  else if (flags & O_RDWR) crt_flags |= _O_RDWR;
  else crt_flags |= _O_RDONLY;
  // On success the descriptor owns the handle, and closing the descriptor closes both. On failure
  // the handle still belongs to this function, which must close it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

bool StatPath(const OsPath& path, struct stat& st) {
  const std::wstring name = ExtendedPath(path.path());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    errno = ErrnoFromWin32(::GetLastError());
    return false;
  }
  st = {};
  const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The permission bits are fixed values, not taken from the file's access rights; only the folder
  // or regular file type comes from the system.
  st.st_mode = static_cast<decltype(st.st_mode)>(dir ? (_S_IFDIR | 0755) : (_S_IFREG | 0644));
  st.st_size = dir ? 0
                   : static_cast<decltype(st.st_size)>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                                       data.nFileSizeLow);
  // Seconds since 1970 from 100-nanosecond steps since 1601.
  const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  // For example, 116444736010000000 ticks are 11644473601 seconds, which gives 1, one second into
  // 1970. Fractions of a second are dropped.
  st.st_mtime = static_cast<decltype(st.st_mtime)>(ticks / 10000000ULL - 11644473600ULL);
  // The attribute query returns no link count, so this is a constant and says nothing about other
  // names of the file.
  st.st_nlink = 1;
  return true;
}

ssize_t WriteSome(int fd, const void* data, size_t size) {
  // _write() takes an unsigned int, and a count of 4 GiB would be cut down to 0. With the cap at 1
  // GiB, a 3 GiB request writes at most the first 1 GiB, and the caller must loop for the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, size_t{1} << 30)));
}

int FlushDescriptor(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (::FlushFileBuffers(h)) return 0;
  const DWORD code = ::GetLastError();
  // A folder or a read-only handle has nothing to flush.
  if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_HANDLE) return 0;
  errno = ErrnoFromWin32(code);
  return -1;
}

bool RenameReplacing(const OsPath& from, const OsPath& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
  // Its error code is not in ErrnoFromWin32's list, so it shows up as EIO.
  if (::MoveFileExW(ExtendedPath(from.path()).c_str(), ExtendedPath(to.path()).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  errno = ErrnoFromWin32(::GetLastError());
  return false;
}

bool RenameNoReplace(const OsPath& from, const OsPath& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
  if (::MoveFileExW(ExtendedPath(from.path()).c_str(), ExtendedPath(to.path()).c_str(), MOVEFILE_WRITE_THROUGH))
    return true;
  errno = ErrnoFromWin32(::GetLastError());
  return false;
}

bool HardLink(const OsPath& existing, const OsPath& new_name) {
  // CreateHardLinkW takes the new name first, the reverse of link() and of this function's own
  // parameters.
  if (::CreateHardLinkW(ExtendedPath(new_name.path()).c_str(), ExtendedPath(existing.path()).c_str(), nullptr))
    return true;
  errno = ErrnoFromWin32(::GetLastError());
  return false;
}

std::FILE* OpenStdio(const OsPath& path, const char* mode) {
  // Widening char by char is enough here because stdio mode strings are plain ASCII.
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(ExtendedPath(path.path()).c_str(), wide_mode.c_str());
}

ssize_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 5 GiB, 0x140000000, gives Offset 0x40000000 and
  // OffsetHigh 1. No separate seek is needed before the read.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // ReadFile counts in 32 bits. A larger request is cut to 1 GiB, so a short result does not by
  // itself mean the end of the file.
  const DWORD ask = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  DWORD got = 0;
  if (!::ReadFile(h, buffer, ask, &got, &at)) {
    const DWORD code = ::GetLastError();
    // Reading at or past the end with an explicit offset fails with this code, while pread()
    // returns 0 there.
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoFromWin32(code);
    return -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace kv
