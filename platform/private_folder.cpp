/*
 * Prepares folders for the program's own use, with one implementation for Windows and one for
 * POSIX systems. UsePrivateFolder takes a fixed name, creates the folder when it is missing and
 * then judges what really stands there, while MakeUniqueFolder accepts only a folder it has just
 * created under a random name. Both tell failure as text with the path in it.
 */
#include "platform/private_folder.h"

#ifdef _WIN32
#include <random>
#include <system_error>

#include "lib/os_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

// The folder itself, without a trailing separator: "/tmp/x/" names the
// folder a link at /tmp/x points to, "/tmp/x" the link.
fs::path WithoutTrailingSeparator(const fs::path& dir) {
  // Stripping stops at one character, so "/" stays "/", while "/tmp/x//" becomes "/tmp/x".
  auto s = dir.native();
  while (s.size() > 1 && (s.back() == fs::path::preferred_separator || s.back() == '/')) s.pop_back();
  return fs::path(s);
}

}  // namespace

#ifdef _WIN32

std::string UsePrivateFolder(const fs::path& dir) {
  const fs::path folder = WithoutTrailingSeparator(dir);
  std::error_code ec;
  fs::create_directory(folder, ec);
  // The error of the creation is not consulted, since this check decides. symlink_status looks at
  // the name itself, so a link to a folder fails here.
  if (!fs::is_directory(fs::symlink_status(folder, ec)))
    return PathUtf8(folder) + ": not a folder (a link or a file stands in its place)";
  return "";
}

fs::path MakeUniqueFolder(const fs::path& parent, const std::string& prefix, std::string& why) {
  std::random_device rd;
  const char* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name += letters[rd() % 36];
    const fs::path folder = parent / Utf8Path(name);
    std::error_code ec;
    if (fs::create_directory(folder, ec)) return folder;  // false for a name that is taken
    // An error such as a missing parent would come back for every name, so it ends the search at
    // once.
    if (ec) {
      why = PathUtf8(folder) + ": " + ec.message();
      return {};
    }
  }
  why = PathUtf8(parent) + ": no free name for a temporary folder";
  return {};
}

#else

std::string UsePrivateFolder(const fs::path& dir) {
  const fs::path folder = WithoutTrailingSeparator(dir);
  const std::string name = folder.string();
  auto why = [&](int err) { return name + ": " + std::strerror(err); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return why(errno);
  // Opened without following a link, then judged by what was opened: the
  // answer holds for the folder itself, whatever is renamed meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return name + ": not a folder (a link or a file stands in its place)";
    return why(errno);
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = why(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = name + ": belongs to another user (uid " + std::to_string(st.st_uid) +
              "); remove it or use a temporary folder of your own";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Refused rather than tightened, because others may already have put files here: 0777 ends
    // here, while 0755 goes on to the fchmod below and becomes 0700.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = name + ": other users can write into it (mode " + mode +
              "), so what it holds cannot be trusted; remove it";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) && ::fchmod(fd, st.st_mode & 07700) != 0) {
    problem = why(errno);
  }
  ::close(fd);
  // The reason was turned into text before close, which may change errno.
  return problem;
}

fs::path MakeUniqueFolder(const fs::path& parent, const std::string& prefix, std::string& why) {
  // mkdtemp replaces the six X's in place, so the string must be writable and holds the real path
  // afterwards.
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {  // 0700, and never an existing name
    why = parent.string() + ": cannot make a temporary folder: " + std::strerror(errno);
    return {};
  }
  return fs::path(templ);
}

#endif

}  // namespace kv::platform
