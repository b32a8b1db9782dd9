#include "platform/offline/path_below_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lib/str_utils.h"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

// A descriptor that closes itself.
class HeldFd {
 public:
  explicit HeldFd(int fd = -1) : fd_(fd) {}
  HeldFd(HeldFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFd& operator=(HeldFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() { Close(); }
  int get() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A folder's entries in listing order, and the first of each lower-cased
// name. Kept while the folder is unchanged (same inode, modification and
// change times): scanners ask for thousands of files that are not there in
// the same few folders.
struct Listing {
  timespec modified{}, changed{};
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> first;  // lower-cased -> index in names
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Calls `use` with the listing of the folder held open at `dir`, under the
// cache's lock; false when it cannot be listed.
template <typename Use>
bool WithListing(int dir, Use&& use) {
  static std::mutex lock;
  static std::map<std::pair<dev_t, ino_t>, Listing> listings;
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::lock_guard<std::mutex> hold(lock);
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = listings.find(key);
  if (it == listings.end() || !SameTime(it->second.modified, st.st_mtim) || !SameTime(it->second.changed, st.st_ctim)) {
    if (listings.size() > 4096) listings.clear();  // a bound, not a policy: folders are listed again when asked
    // The held descriptor is a path (O_PATH): one that reads is opened
    // through it, never by name.
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return false;
    DIR* d = ::fdopendir(readable);
    if (!d) {
      ::close(readable);
      return false;
    }
    Listing fresh;
    fresh.modified = st.st_mtim;
    fresh.changed = st.st_ctim;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      fresh.first.emplace(LowerAscii(name), fresh.names.size());
      fresh.names.push_back(name);
    }
    ::closedir(d);
    it = listings.insert_or_assign(key, std::move(fresh)).first;
  }
  use(it->second);
  return true;
}

// The parts of a long name an 8.3 alias is made of: the base and the
// extension upper-cased, without spaces, dots before the last and
// characters 8.3 names may not hold; the extension cut to three.
std::string AliasBase(const std::string& long_name, std::string& ext) {
  auto clean = [](std::string_view part) {
    std::string out;
    for (char c : part) {
      if (c == ' ' || c == '.' || std::string_view("\"*+,/:;<=>?[]|").find(c) != std::string_view::npos) continue;
      out += static_cast<unsigned char>(c) >= 0x80 ? '_' : UpperAscii(c);
    }
    return out;
  };
  const size_t dot = long_name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  ext = has_ext ? clean(long_name.substr(dot + 1)).substr(0, 3) : "";
  return clean(has_ext ? long_name.substr(0, dot) : long_name);
}

// A name that is its own 8.3 name: up to eight characters, a dot and up
// to three more, none of them a space or one 8.3 names may not hold.
bool FitsEightDotThree(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string_view base = std::string_view(name).substr(0, dot);
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
  for (char c : name)
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80 ||
        std::string_view("\"*+,/:;<=>?[]|").find(c) != std::string_view::npos)
      return false;
  return true;
}

// The entry of a folder whose 8.3 alias is `short_name` ("PROGRA~1"). A
// volume mounted with ntfs-3g says each entry's alias in an attribute
// (read from the entry itself, never through a link); otherwise the alias
// is worked out, and taken only when one entry alone could have it: which
// of several got ~1 depends on the order they were made in, which a
// mounted volume does not tell.
std::optional<std::string> FindShortName(const Listing& listing, const fs::path& folder, const std::string& short_name) {
  // "PROGRA~1.EXE": a prefix of the base, "~", a number, the extension.
  const size_t tilde = short_name.find('~');
  const size_t dot = short_name.find('.', tilde == std::string::npos ? 0 : tilde);
  if (tilde == std::string::npos || tilde == 0) return std::nullopt;
  const std::string number = short_name.substr(tilde + 1, dot == std::string::npos ? std::string::npos : dot - tilde - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || tilde + 1 + number.size() > 8)
    return std::nullopt;
  const std::string prefix = UpperAscii(short_name.substr(0, tilde));
  const std::string want_ext = dot == std::string::npos ? "" : UpperAscii(short_name.substr(dot + 1));
  // The base is cut so that base, "~" and number fill at most eight.
  const size_t cut = 8 - 1 - number.size();
  std::vector<const std::string*> candidates;
  for (const std::string& name : listing.names) {
    char alias[64];
    const ssize_t n = ::lgetxattr((folder / name).c_str(), "system.ntfs_dos_name", alias, sizeof alias - 1);
    if (n > 0) {
      if (SameTextAscii(std::string_view(alias, static_cast<size_t>(n)), short_name)) return name;
      continue;  // the volume says this entry's alias, and it is another
    }
    if (FitsEightDotThree(name)) continue;  // such names have no alias
    std::string ext;
    const std::string base = AliasBase(name, ext);
    if (ext == want_ext && base.substr(0, cut) == prefix) candidates.push_back(&name);
  }
  if (candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

// The name of the entry of the folder held at `dir` (which is `folder`)
// that `part` names: itself, the first in another case, or the one its 8.3
// alias names; nullopt when none.
std::optional<std::string> FindEntry(int dir, const fs::path& folder, const std::string& part) {
  struct stat st {};
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return part;
  std::optional<std::string> found;
  WithListing(dir, [&](const Listing& listing) {
    if (auto it = listing.first.find(LowerAscii(part)); it != listing.first.end())
      found = listing.names[it->second];
    else
      found = FindShortName(listing, folder, part);
  });
  return found;
}

std::optional<std::string> ReadLinkAt(int dir, const std::string& name) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

std::vector<std::string> WindowsPathParts(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::optional<BelowRoot> ResolveBelowRoot(const fs::path& root, const std::vector<std::string>& parts) {
  // One folder reached: its name as the volume spells it, and the folder
  // held open (-1 when it is a file, missing, or cannot be entered).
  struct Level {
    std::string name;
    HeldFd fd;
    bool exists;
  };
  // A part still to walk: which of `parts` it is, or -1 for a part of a
  // link's target.
  struct Pending {
    std::string name;
    int index;
  };
  const HeldFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<Level> at;
  std::deque<Pending> todo;
  for (size_t i = 0; i < parts.size(); ++i) todo.push_back({parts[i], static_cast<int>(i)});
  BelowRoot out;
  out.spelt.assign(parts.size(), "");
  int links = 0;
  auto folder_of = [&] {
    fs::path folder = root;
    for (const Level& level : at) folder /= level.name;
    return folder;
  };
  while (!todo.empty()) {
    const Pending part = std::move(todo.front());
    todo.pop_front();
    if (part.name.find('\0') != std::string::npos) return std::nullopt;
    if (part.name.empty() || part.name == ".") continue;
    if (part.name == "..") {
      if (!at.empty()) at.pop_back();  // never above the root
      continue;
    }
    const int dir = at.empty() ? root_fd.get() : at.back().fd.get();
    std::optional<std::string> spelt;
    if (dir >= 0) spelt = FindEntry(dir, folder_of(), part.name);
    struct stat st {};
    if (!spelt || ::fstatat(dir, spelt->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      at.push_back({part.name, HeldFd(), false});  // not there: as written
      continue;
    }
    if (part.index >= 0) out.spelt[static_cast<size_t>(part.index)] = *spelt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinksFollowed) return std::nullopt;
      const auto target = ReadLinkAt(dir, *spelt);
      if (!target) return std::nullopt;  // a link whose target cannot be read leads who knows where
      // The target's parts go first, in the link's place; an absolute
      // target starts at the root.
      if (!target->empty() && target->front() == '/') at.clear();
      std::vector<Pending> expanded;
      size_t start = 0;
      while (start <= target->size()) {
        size_t end = target->find('/', start);
        if (end == std::string::npos) end = target->size();
        expanded.push_back({target->substr(start, end - start), -1});
        start = end + 1;
      }
      todo.insert(todo.begin(), expanded.begin(), expanded.end());
      continue;
    }
    HeldFd fd(S_ISDIR(st.st_mode) ? ::openat(dir, spelt->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    at.push_back({*spelt, std::move(fd), true});
  }
  out.host = folder_of();
  out.found = root_fd.get() >= 0;
  for (const Level& level : at) out.found = out.found && level.exists;
  return out;
}

}  // namespace kv::platform
