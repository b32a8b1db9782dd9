// The local Linux host as an inspected system: /proc for processes and
// modules, the host's files, XDG folders for the known folders. It keeps no
// registry, services or Winsock catalog: those parts answer Available() false
// and find nothing.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/inspected_system.h"
#include "platform/linux/startup_places.h"

namespace kv::platform {
namespace {

// Streamed to the end, not sized first, because files in /proc report a size of 0. A file that
// cannot be opened gives "", which List() takes for a process that has ended.
std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads find nothing and each change fails with the same reason, so a caller that skips
// Available() gets an error, not a false success.
class NoRegistry final : public Registry {
 public:
  bool Available() const override { return false; }
  std::unique_ptr<RegistryKey> OpenKey(RegRoot, const std::string&, RegView) const override { return nullptr; }
  Result SetValue(RegRoot, const std::string&, const RegValue&, RegView) override { return None(); }
  Result DeleteValue(RegRoot, const std::string&, const std::string&, RegView) override { return None(); }
  Result DeleteKeyTree(RegRoot, const std::string&, RegView) override { return None(); }
  Result SaveKeyTree(RegRoot, const std::string&, const std::filesystem::path&, RegView) override { return None(); }
  Result RestoreKeyTree(RegRoot, const std::string&, const std::filesystem::path&, RegView) override { return None(); }

 private:
  static Result None() { return Result::Fail("the local Linux host keeps no registry"); }
};

class NoServices final : public Services {
 public:
  bool Available() const override { return false; }
  std::vector<ServiceInfo> List() const override { return {}; }
  Result Stop(const std::string&) override { return Result::Fail("the local Linux host has no service manager"); }
  Result Disable(const std::string&) override { return Result::Fail("the local Linux host has no service manager"); }
};

class NoWinsock final : public WinsockCatalog {
 public:
  bool Available() const override { return false; }
  std::vector<WinsockProvider> List() const override { return {}; }
  Result Remove(const std::string&) override { return Result::Fail("the local Linux host has no Winsock catalog"); }
};

class HostFiles final : public FileSystem {
 public:
  // Gives the place a folder should have, without checking that it exists. The user's settings
  // come first, the usual place below the home folder second.
  std::optional<std::string> Folder(KnownFolder folder) const override {
    const std::string home = Home();
    switch (folder) {
      case KnownFolder::kProfile: return home;
      case KnownFolder::kAppData: return XdgBase("XDG_CONFIG_HOME", home + "/.config");
      case KnownFolder::kLocalAppData: return XdgBase("XDG_DATA_HOME", home + "/.local/share");
      case KnownFolder::kCommonAppData: return std::string("/var/lib");
      case KnownFolder::kDesktop: return UserDir("DESKTOP", home + "/Desktop");
      case KnownFolder::kDocuments: return UserDir("DOCUMENTS", home + "/Documents");
      case KnownFolder::kStartMenu: return XdgBase("XDG_DATA_HOME", home + "/.local/share") + "/applications";
      case KnownFolder::kStartup: return XdgBase("XDG_CONFIG_HOME", home + "/.config") + "/autostart";
      case KnownFolder::kCommonStartup: return std::string("/etc/xdg/autostart");
      case KnownFolder::kProgramFiles: return std::string("/opt");
      case KnownFolder::kTemp: {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, since an empty folder name would make later paths
        // relative.
        return std::string(tmp && *tmp ? tmp : "/tmp");
      }
      // Windows' own folders have no counterpart here.
      case KnownFolder::kPrograms:
      case KnownFolder::kFavorites:
      case KnownFolder::kLocalLow:
      case KnownFolder::kProgramFilesX86:
      case KnownFolder::kCommonFiles:
      case KnownFolder::kWindows:
      case KnownFolder::kSystem: return std::nullopt;
    }
    return std::nullopt;
  }

  // A variable that is set but empty gives "", not nullopt. ExpandEnvironment depends on the
  // difference: the first is replaced by nothing, the second stays as written.
  std::optional<std::string> Environment(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  // Replaces $NAME and ${NAME} in one pass from left to right. Inserted values aren't scanned
  // again, so a value that itself holds "$" cannot cause endless expansion.
  std::string ExpandEnvironment(const std::string& text) const override {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      // A "$" that ends the text has no name after it and is copied like an ordinary character.
      if (text[i] != '$' || i + 1 >= text.size()) {
        out += text[i++];
        continue;
      }
      // [begin, end) is the name and `next` is where scanning resumes. For "${HOME}/a" begin
      // becomes 2, end is 6 and next is 7; for "$HOME/a" they are 1, 5 and 5.
      size_t begin = i + 1, end;
      const bool braced = text[begin] == '{';
      if (braced) {
        end = text.find('}', begin + 1);
        // Without a closing brace there is no name to look up, so the rest of the text is kept
        // literally.
        if (end == std::string::npos) {
          out += text.substr(i);
          break;
        }
        ++begin;
      } else {
        end = begin;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      }
      const std::string name = text.substr(begin, end - begin);
      const size_t next = braced ? end + 1 : end;
      // "${}" and "$/" give an empty name and are kept as written. Even then `next` lies beyond i,
      // so the loop moves on.
      const auto value = name.empty() ? std::nullopt : Environment(name);
      out += value ? *value : text.substr(i, next - i);  // unknown: as written
      i = next;
    }
    return out;
  }

  // Paths here are already host paths, so there is nothing to translate; only the empty one is
  // refused.
  std::optional<std::filesystem::path> HostPath(const std::string& path) const override {
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path);
  }

  std::vector<std::string> AlternateStreams(const std::string&) const override { return {}; }

  Result DeleteNow(const std::string& path) override {
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder is unlinked and its target stays.
    // rmdir takes only an empty folder; one with contents fails and is reported, never emptied
    // here. When lstat fails, unlink runs and supplies the error text.
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0) return Result::Ok();
    return Result::Fail(path + ": " + std::strerror(errno));
  }
  // Linux removes a name while the file is open; the data goes with the
  // last handle.
  Result DeleteOnClose(const std::string& path) override { return DeleteNow(path); }
  Result DeleteAtNextStart(const std::string& path) override {
    return Result::Fail(path + ": the local Linux host has no delete-at-next-start; delete it now instead");
  }

 private:
  // HOME wins when it isn't empty, then the password database entry of the effective user, then
  // "/", so callers can append "/.config" without testing for an empty result.
  static std::string Home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
    return "/";
  }
  // A relative value is ignored, as the XDG rules ask, because it would mean a different folder
  // for each working folder.
  static std::string XdgBase(const char* variable, const std::string& fallback) {
    const char* v = std::getenv(variable);
    return v && *v == '/' ? std::string(v) : fallback;
  }
  // A folder of ~/.config/user-dirs.dirs (XDG_<KEY>_DIR="$HOME/..."), or
  // the usual name.
  static std::string UserDir(const std::string& key, const std::string& fallback) {
    std::ifstream in(XdgBase("XDG_CONFIG_HOME", Home() + "/.config") + "/user-dirs.dirs");
    const std::string prefix = "XDG_" + key + "_DIR=\"";
    for (std::string line; std::getline(in, line);) {
      // The prefix test comes first, so back() is never called on an empty line. Commented-out
      // lines fail that test too.
      if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
      std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      // With HOME=/home/u, "$HOME/Bilder" becomes "/home/u/Bilder": 5 is the length of "$HOME". A
      // value that still isn't absolute is passed over, and the first usable line wins.
      if (value.rfind("$HOME", 0) == 0) value = Home() + value.substr(5);
      if (!value.empty() && value[0] == '/') return value;
    }
    return fallback;
  }
};

// Reads /proc afresh on each call. Processes may end between two reads, so a missing file is an
// ordinary case: the entry is skipped or the field stays empty.
class ProcFs final : public Processes {
 public:
  bool Available() const override { return true; }

  std::vector<ProcessInfo> List() const override {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Only the folders named by a process number are processes; "self", "sys" and the like are
      // passed over.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcessInfo p;
      p.id = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses,
      // so the fields after it are counted from the last ')'.
      const std::string stat = ReadWhole(entry.path() / "stat");
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;  // gone meanwhile
      // From "42 (a (b) c) S 1" this takes "a (b) c"; the stream below then starts at the state
      // "S", followed by the parent's number 1.
      p.name = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      rest >> state >> p.parent_id;
      std::error_code lec;
      // The link cannot be read for kernel threads or, without the rights, for other users'
      // processes. They stay in the list with an empty image_path.
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", lec);
      if (!lec) p.image_path = exe.string();
      // Arguments are separated by zero bytes, with one after the last. The trailing ones go first
      // so that they don't become blanks; "ls\0-l\0" ends as "ls -l". Boundaries between arguments
      // are lost, so the text is not fit for splitting again.
      std::string cmd = ReadWhole(entry.path() / "cmdline");
      while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      p.command_line = cmd;
      out.push_back(std::move(p));
    }
    return out;
  }

  // The file-backed executable mappings, the image first.
  std::vector<std::string> Modules(uint32_t process_id) const override {
    const std::filesystem::path dir = "/proc/" + std::to_string(process_id);
    std::vector<std::string> out;
    // A file can be mapped in several pieces; the set lets each path in once while `out` keeps the
    // order of first sight. It also stops the image, added from the link, from appearing again.
    std::set<std::string> seen;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) {
      out.push_back(exe.string());
      seen.insert(exe.string());
    }
    std::ifstream maps(dir / "maps");
    for (std::string line; std::getline(maps, line);) {
      // address perms offset dev inode path
      std::istringstream fields(line);
      std::string address, perms, offset, device, inode, path;
      fields >> address >> perms >> offset >> device >> inode;
      // The path is the rest of the line, so a name with spaces stays whole. An anonymous mapping
      // has none and leaves it empty.
      std::getline(fields >> std::ws, path);
      // In "r-xp" the character at index 2 is the execute right. The test for a leading "/" drops
      // the kernel's own entries such as "[vdso]".
      if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
      if (seen.insert(path).second) out.push_back(path);
    }
    return out;
  }

  // Gives the path to show and, when that path no longer leads to the running file, a handle
  // through /proc. Opening the handle reaches the running image even after its name was removed or
  // taken by another file. An empty handle means no such difference was found.
  RunningImage ReadableImage(uint32_t process_id, const std::string& image_path) const override {
    RunningImage image{image_path, ""};
    const std::string handle = "/proc/" + std::to_string(process_id) + "/exe";
    const std::string deleted = " (deleted)";
    // The kernel appends this suffix to the link of a removed image. The strict ">" keeps a path
    // that is nothing but the suffix from being cut to "".
    if (image.path.size() > deleted.size() &&
        image.path.compare(image.path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      image.path.erase(image.path.size() - deleted.size());
      image.handle = handle;
      return image;
    }
    struct stat running {}, on_disk {};
    // Device and inode together identify a file, so a program replaced by an update under the same
    // name is noticed although the path is equal. If the running image cannot be examined, the
    // handle stays empty.
    if (!image.path.empty() && ::stat(handle.c_str(), &running) == 0 &&
        (::stat(image.path.c_str(), &on_disk) != 0 || running.st_dev != on_disk.st_dev ||
         running.st_ino != on_disk.st_ino))
      image.handle = handle;  // the file at the path is another now
    return image;
  }

  // A process descriptor pins the process: while it is open the number
  // cannot pass to another, so the image read through /proc is the one that
  // gets the signal. Kernels without descriptors (before 5.3) fall back to
  // the number, checked just before the signal.
  Result Terminate(uint32_t process_id, const std::string& expected_image) override {
    const std::string who = "process " + std::to_string(process_id);
    // Opened before the image is checked: in the other order the number could pass to a new
    // process between check and signal. Only ENOSYS leads to the fallback; any other error, such
    // as a process that has ended, is returned.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
    if (pidfd < 0 && errno != ENOSYS) return Result::Fail(who + ": " + std::strerror(errno));
    // Closes the descriptor on each way out, including the early failures below; -1 from the
    // fallback is skipped.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{pidfd};
    // An empty expected_image skips the check, and whatever process holds the number gets the
    // signal.
    if (!expected_image.empty()) {
      std::error_code ec;
      std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", ec).string();
      if (ec) return Result::Fail(who + ": its image cannot be read: " + ec.message());
      const std::string deleted = " (deleted)";  // the image was removed while it ran
      if (exe != expected_image && exe != expected_image + deleted)
        return Result::Fail(who + " runs " + exe + " now, not " + expected_image + ": left alone");
    }
    // Success means that the signal was sent. The process may still be listed for a moment, as
    // nothing here waits for its end.
    const int sent = pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0))
                                : ::kill(static_cast<pid_t>(process_id), SIGKILL);
    if (sent == 0) return Result::Ok();
    return Result::Fail(who + ": " + std::strerror(errno));
  }
};

// Joins the parts above into one system. The accessors return references to its members, so these
// are valid only as long as this object lives.
class LocalSystem final : public InspectedSystem {
 public:
  SystemKind Kind() const override { return SystemKind::kLocalHost; }

  // Gives, for example, "Linux 6.8.0 (Debian GNU/Linux 12)", or the kernel part alone when
  // os-release names no product.
  std::string Description() const override {
    std::string pretty;
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        pretty = line.substr(12);
        if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
      }
    utsname u{};
    std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "Linux";
    return pretty.empty() ? kernel : kernel + " (" + pretty + ")";
  }

  // Accounts that people log in with: root and the ordinary users (UID 1000
  // and up, not "nobody").
  std::vector<UserProfile> Users() const override {
    std::vector<UserProfile> out;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, ':');) f.push_back(part);
      // The fields are name, password, UID, GID, comment, home and shell, so index 5 must exist.
      // The shell may be missing: getline yields no part for an empty last field.
      if (f.size() < 6) continue;
      const unsigned long uid = std::strtoul(f[2].c_str(), nullptr, 10);
      // 65534 is the usual UID of "nobody". Service accounts between 1 and 999 are left out.
      if (uid == 0 || (uid >= 1000 && uid != 65534)) out.push_back({f[0], f[5]});
    }
    return out;
  }

  // Another account's folders at their usual places below its home (its own
  // XDG settings are not ours to read).
  std::optional<std::string> UserFolder(const UserProfile& user, KnownFolder folder) const override {
    const std::string& home = user.profile_folder;
    switch (folder) {
      case KnownFolder::kProfile: return home;
      case KnownFolder::kAppData: return home + "/.config";
      case KnownFolder::kLocalAppData: return home + "/.local/share";
      case KnownFolder::kDesktop: return home + "/Desktop";
      case KnownFolder::kDocuments: return home + "/Documents";
      case KnownFolder::kStartMenu: return home + "/.local/share/applications";
      case KnownFolder::kStartup: return home + "/.config/autostart";
      // Folders that belong to the machine and not to an account, such as kCommonStartup, end
      // here, as do those with no counterpart.
      default: return std::nullopt;
    }
  }

  std::string CurrentUser() const override {
    // An effective user without a password entry, as can happen in a container, is named by its
    // number.
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return std::to_string(::geteuid());
  }

  Registry& registry() override { return registry_; }
  FileSystem& files() override { return files_; }
  Processes& processes() override { return processes_; }
  Services& services() override { return services_; }
  WinsockCatalog& winsock() override { return winsock_; }
  const StartupPlaces& startup() const override { return *startup_; }

 private:
  NoRegistry registry_;
  // Must stay declared before startup_, whose callback reads it: members are built in order of
  // declaration and destroyed in reverse, so files_ exists whenever the callback can run.
  HostFiles files_;
  ProcFs processes_;
  NoServices services_;
  NoWinsock winsock_;
  // This machine's start-up places, with its own environment.
  const std::unique_ptr<StartupPlaces> startup_ =
      OpenLinuxStartupPlaces("/", [this](const std::string& name) { return files_.Environment(name); });
};

}  // namespace

// The callback in startup_ holds this object's address, so the object must not move; on the heap
// it stays in place while the pointer changes hands.
std::unique_ptr<InspectedSystem> OpenLocalSystem() { return std::make_unique<LocalSystem>(); }

}  // namespace kv::platform
