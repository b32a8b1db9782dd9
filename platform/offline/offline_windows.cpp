#include "platform/offline/offline_windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "lib/str_utils.h"
#include "platform/offline/hive.h"
#include "platform/offline/path_below_root.h"
#include "platform/offline/registry_file.h"
#include "platform/offline/wine_registry.h"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameTextAscii(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The first part of a backslash path, and the rest.
std::pair<std::string, std::string> SplitFirst(const std::string& path) {
  size_t start = 0;
  while (start < path.size() && path[start] == '\\') ++start;
  const size_t cut = path.find('\\', start);
  if (cut == std::string::npos) return {path.substr(start), ""};
  return {path.substr(start, cut - start), path.substr(cut + 1)};
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

// A path below a classes root as 32-bit programs see it on 64-bit Windows
// (7 and later): the keys kept apart for them (CLSID, Interface,
// DirectShow, Media Type, MediaFoundation) are under Wow6432Node; the
// others are shared by both views.
std::string Classes32(const std::string& path) {
  const auto [first, rest] = SplitFirst(path);
  for (const char* apart : {"CLSID", "Interface", "DirectShow", "Media Type", "MediaFoundation"})
    if (SameTextAscii(first, apart)) return JoinPath("Wow6432Node", JoinPath(first, rest));
  return path;
}

class FileKey final : public RegistryKey {
 public:
  FileKey(std::shared_ptr<RegistryFile> hive, RegistryFile::Node node) : hive_(std::move(hive)), node_(node) {}
  std::vector<std::string> SubKeyNames() const override { return hive_->SubKeyNames(node_); }
  std::vector<std::string> ValueNames() const override { return hive_->ValueNames(node_); }
  std::optional<RegValue> Value(const std::string& name) const override { return hive_->Value(node_, name); }

 private:
  std::shared_ptr<RegistryFile> hive_;
  RegistryFile::Node node_;
};

// Keys seen through one another (HKEY_CLASSES_ROOT): the first that has a
// name answers for it.
class MergedKey final : public RegistryKey {
 public:
  explicit MergedKey(std::vector<std::unique_ptr<RegistryKey>> parts) : parts_(std::move(parts)) {}
  std::vector<std::string> SubKeyNames() const override { return Union(&RegistryKey::SubKeyNames); }
  std::vector<std::string> ValueNames() const override { return Union(&RegistryKey::ValueNames); }
  std::optional<RegValue> Value(const std::string& name) const override {
    for (const auto& p : parts_)
      if (auto v = p->Value(name)) return v;
    return std::nullopt;
  }

 private:
  std::vector<std::string> Union(std::vector<std::string> (RegistryKey::*names)() const) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& p : parts_)
      for (auto& n : ((*p).*names)())
        if (seen.insert(LowerAscii(n)).second) out.push_back(std::move(n));
    return out;
  }
  std::vector<std::unique_ptr<RegistryKey>> parts_;
};

// Copies a key's values and subkeys, all the way down, into another file.
bool CopyTree(const RegistryFile& from, RegistryFile::Node source, RegistryFile& to, RegistryFile::Node target,
              const std::string& target_path, int depth = 0) {
  if (depth > 512) return false;  // a key list that loops
  const auto values = from.ValueNames(source);
  const auto subkeys = from.SubKeyNames(source);
  if (values.size() != from.ValueCount(source) || subkeys.size() != from.SubKeyCount(source))
    return false;  // a name that cannot be read: the copy would lack its item
  for (const auto& name : values)
    if (auto v = from.Value(source, name); !v || !to.SetValue(target, *v)) return false;
  for (const auto& name : subkeys) {
    const std::string child_path = JoinPath(target_path, name);
    const RegistryFile::Node child = to.CreateKey(child_path);
    if (!child || !CopyTree(from, from.Find(name, source), to, child, child_path, depth + 1)) return false;
  }
  return true;
}

class OfflineWindows;

class OfflineRegistry final : public Registry {
 public:
  explicit OfflineRegistry(OfflineWindows& system) : system_(system) {}
  bool Available() const override { return true; }
  std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path,
                                       RegView view = RegView::kDefault) const override;
  Result SetValue(RegRoot root, const std::string& path, const RegValue& value,
                  RegView view = RegView::kDefault) override;
  Result DeleteValue(RegRoot root, const std::string& path, const std::string& name, RegView view) override;
  Result DeleteKeyTree(RegRoot root, const std::string& path, RegView view) override;
  Result SaveKeyTree(RegRoot root, const std::string& path, const fs::path& hive_file, RegView view) override;
  Result RestoreKeyTree(RegRoot root, const std::string& path, const fs::path& hive_file, RegView view) override;
  std::optional<std::string> NativeKeyPath(RegRoot root, const std::string& path, RegView view) const override;
  void BeginBatch() override;
  std::map<std::string, uint64_t> BatchChanges() const override;
  [[nodiscard]] std::map<std::string, std::string> CommitBatch() override;

 private:
  OfflineWindows& system_;
};

class OfflineFiles final : public FileSystem {
 public:
  explicit OfflineFiles(OfflineWindows& system) : system_(system) {}
  std::optional<std::string> Folder(KnownFolder folder) const override;
  std::optional<std::string> Environment(const std::string& name) const override;
  std::string ExpandEnvironment(const std::string& text) const override;
  std::optional<fs::path> HostPath(const std::string& path) const override;
  std::vector<std::string> AlternateStreams(const std::string&) const override { return {}; }
  Result DeleteNow(const std::string& path) override;
  Result DeleteOnClose(const std::string& path) override { return DeleteNow(path); }
  Result DeleteAtNextStart(const std::string& path) override;
  std::optional<std::string> LongPathName(const std::string& path) const override;

 private:
  OfflineWindows& system_;
};

class NotRunning final : public Processes {
 public:
  bool Available() const override { return false; }
  std::vector<ProcessInfo> List() const override { return {}; }
  std::vector<std::string> Modules(uint32_t) const override { return {}; }
  Result Terminate(uint32_t, const std::string&) override { return Result::Fail("an offline system runs no processes"); }
};

class OfflineServices final : public Services {
 public:
  explicit OfflineServices(OfflineWindows& system) : system_(system) {}
  bool Available() const override { return true; }
  std::vector<ServiceInfo> List() const override;
  Result Stop(const std::string& name) override {
    return Result::Fail(name + ": an offline system runs no services (disable it instead)");
  }
  Result Disable(const std::string& name) override;

 private:
  OfflineWindows& system_;
};

class OfflineWinsock final : public WinsockCatalog {
 public:
  explicit OfflineWinsock(OfflineWindows& system) : system_(system) {}
  bool Available() const override { return true; }
  std::vector<WinsockProvider> List() const override;
  Result Remove(const std::string& id) override;

 private:
  OfflineWindows& system_;
};

struct Profile {
  std::string sid;
  UserProfile user;
};

// The file that holds a part of the registry, and the path of that part
// inside it ("" for a hive of its own; "Software" in a Wine system.reg).
struct Place {
  fs::path file;
  std::string path;
  std::string base;  // the path of the part itself (its root key)
};

class OfflineWindows final : public InspectedSystem {
 public:
  OfflineWindows(fs::path root) : root_(std::move(root)), registry_(*this), files_(*this), services_(*this), winsock_(*this) {}

  bool Open(const std::string& user, const std::string& outside_drives, std::string& error) {
    for (const char c : outside_drives)
      if (!std::isalpha(static_cast<unsigned char>(c))) {
        error = std::string("\"") + c + "\" is not a drive letter";
        return false;
      }
    std::error_code ec;
    if (fs::is_regular_file(root_ / "system.reg", ec)) {
      if (!OpenWinePrefix(outside_drives, error)) return false;
    } else if (!outside_drives.empty()) {
      error = root_.string() + ": a drive outside the system is named for a Wine prefix; a mounted volume is its "
              "system drive alone";
      return false;
    } else if (!OpenVolume(error)) {
      return false;
    }
    LoadProfiles();
    if (!user.empty()) {
      auto it = std::find_if(profiles_.begin(), profiles_.end(),
                             [&](const Profile& p) { return LowerAscii(p.user.name) == LowerAscii(user); });
      if (it == profiles_.end()) {
        error = "no profile named " + user + " in ProfileList";
        return false;
      }
      current_ = static_cast<size_t>(it - profiles_.begin());
    }
    LoadEnvironment();
    return true;
  }

  SystemKind Kind() const override { return wine_ ? SystemKind::kWinePrefix : SystemKind::kOfflineWindows; }
  std::string Description() const override {
    const auto key = registry_.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    std::string product = "Windows";
    if (key) {
      if (auto v = key->Value("ProductName")) product = RegValueText(*v);
      if (auto v = key->Value("CurrentBuild")) product += " (build " + RegValueText(*v) + ")";
    }
    return product + (wine_ ? " under Wine at " : " at ") + root_.string();
  }
  std::vector<UserProfile> Users() const override {
    std::vector<UserProfile> out;
    for (const auto& p : profiles_) out.push_back(p.user);
    return out;
  }
  std::string CurrentUser() const override { return current_ < profiles_.size() ? profiles_[current_].user.name : ""; }
  std::vector<SystemSource> Sources() const override {
    std::vector<SystemSource> out;
    auto add = [&](std::string what, const std::optional<Place>& place) {
      SystemSource s{std::move(what), place ? place->file : fs::path(), "missing"};
      if (place) {
        std::string error;
        const auto file = Reader(place->file, error);
        s.state = !file ? error : file->Warning().empty() ? "ok" : "ok, " + file->Warning();
      }
      out.push_back(std::move(s));
    };
    if (wine_) {
      add("system.reg", software_);
      for (const auto& p : profiles_) add("user.reg of " + p.user.name, UserHive(p));
      add("userdef.reg", default_user_);
      return out;
    }
    add("SOFTWARE", software_);
    add("SYSTEM", system_);
    for (const auto& p : profiles_) {
      add("NTUSER.DAT of " + p.user.name, UserHive(p));
      add("UsrClass.dat of " + p.user.name, UserClasses(p));
    }
    return out;
  }

  std::optional<std::string> UserFolder(const UserProfile& user, KnownFolder folder) const override {
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.user.name == user.name; });
    if (it == profiles_.end()) return std::nullopt;
    return ShellFolderOf(*it, folder);
  }
  // A profile's folder of one kind from its User Shell Folders.
  std::optional<std::string> ShellFolderOf(const Profile& p, KnownFolder folder) const {
    switch (folder) {
      case KnownFolder::kProfile: return p.user.profile_folder;
      case KnownFolder::kAppData: return UserShellFolder(p, "AppData", "%USERPROFILE%\\AppData\\Roaming");
      case KnownFolder::kLocalAppData: return UserShellFolder(p, "Local AppData", "%USERPROFILE%\\AppData\\Local");
      case KnownFolder::kLocalLow: {
        const auto local = UserShellFolder(p, "Local AppData", "%USERPROFILE%\\AppData\\Local");
        const size_t cut = local->find_last_of('\\');
        return (cut == std::string::npos ? *local : local->substr(0, cut)) + "\\LocalLow";
      }
      case KnownFolder::kDesktop: return UserShellFolder(p, "Desktop", "%USERPROFILE%\\Desktop");
      case KnownFolder::kDocuments: return UserShellFolder(p, "Personal", "%USERPROFILE%\\Documents");
      case KnownFolder::kFavorites: return UserShellFolder(p, "Favorites", "%USERPROFILE%\\Favorites");
      case KnownFolder::kStartMenu:
        return UserShellFolder(p, "Start Menu", "%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu");
      case KnownFolder::kPrograms:
        return UserShellFolder(p, "Programs",
                               "%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
      case KnownFolder::kStartup:
        return UserShellFolder(p, "Startup",
                               "%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
      default: return std::nullopt;
    }
  }

  Registry& registry() override { return registry_; }
  FileSystem& files() override { return files_; }
  Processes& processes() override { return processes_; }
  Services& services() override { return services_; }
  WinsockCatalog& winsock() override { return winsock_; }

  // ---- what the parts share ----

  // A registry file opened for reading, kept for the next read: hivex
  // reads and checks a whole hive when it opens one, and a Wine file is
  // parsed whole. A file that cannot be opened is not kept (it may be
  // replaced); one that a write replaced is forgotten.
  std::shared_ptr<RegistryFile> Reader(const fs::path& file, std::string& error) const {
    std::lock_guard<std::mutex> hold(readers_lock_);
    if (auto it = batch_files_.find(file); it != batch_files_.end() && it->second.file) return it->second.file;
    if (auto it = readers_.find(file); it != readers_.end()) return it->second;
    auto hive = OpenRegistryFile(file, false, error);
    if (hive) readers_.emplace(file, hive);
    return hive;
  }
  void Forget(const fs::path& file) const {
    std::lock_guard<std::mutex> hold(readers_lock_);
    readers_.erase(file);
  }

  // ---- the batch of registry changes (see Registry::BeginBatch) ----

  void BeginBatch() {
    std::lock_guard<std::mutex> hold(readers_lock_);
    batch_ = true;
  }
  bool Batching() const {
    std::lock_guard<std::mutex> hold(readers_lock_);
    return batch_;
  }

  // Runs a change on the batch's copy of the file, opened writable at the
  // file's first change and kept until CommitBatch. A change that fails
  // after it has changed something cannot be taken back: the file's batch
  // is given up (nothing of it is written) and later changes to the file
  // are refused.
  Result ChangeInBatch(const Place& place, const std::function<Result(RegistryFile&, const Place&)>& change) {
    std::shared_ptr<RegistryFile> file;
    {
      std::lock_guard<std::mutex> hold(readers_lock_);
      auto it = batch_files_.find(place.file);
      if (it != batch_files_.end() && !it->second.given_up.empty())
        return Result::Fail(place.file.string() + ": not written in this clean, since an earlier change failed half-way (" +
                            it->second.given_up + ")");
      if (it != batch_files_.end()) file = it->second.file;
    }
    if (!file) {
      std::string error;
      file = OpenRegistryFile(place.file, true, error);
      if (!file) return Result::Fail(error);  // a damaged file is never written
      std::lock_guard<std::mutex> hold(readers_lock_);
      batch_files_[place.file].file = file;
    }
    const uint64_t before = file->Changes();
    auto settle = [&](const Result& r) {
      std::lock_guard<std::mutex> hold(readers_lock_);
      BatchFile& entry = batch_files_[place.file];
      entry.changes += file->Changes() - before;
      if (!r.ok && file->Changes() != before) {
        entry.given_up = r.error;
        entry.file.reset();  // reads see the file on disk again
      }
    };
    Result r;
    try {
      r = change(*file, place);
    } catch (const std::exception& e) {
      settle(Result::Fail(e.what()));
      throw;
    }
    settle(r);
    return r;
  }

  std::map<std::string, uint64_t> BatchChanges() const {
    std::lock_guard<std::mutex> hold(readers_lock_);
    std::map<std::string, uint64_t> out;
    for (const auto& [file, entry] : batch_files_)
      if (entry.changes) out.emplace(file.string(), entry.changes);
    return out;
  }

  std::map<std::string, std::string> CommitBatch() {
    std::map<fs::path, BatchFile> files;
    {
      std::lock_guard<std::mutex> hold(readers_lock_);
      files.swap(batch_files_);
      batch_ = false;
    }
    std::map<std::string, std::string> failed;
    const std::string blocker = WriteBlocker();
    for (auto& [path, entry] : files) {
      if (!entry.given_up.empty()) {
        failed[path.string()] = "a change failed half-way (" + entry.given_up + "), so none of this clean's changes to it were written";
      } else if (entry.changes) {
        if (!blocker.empty()) failed[path.string()] = blocker;
        else if (Result r = entry.file->Commit(); !r.ok) failed[path.string()] = r.error;
      }
      Forget(path);  // written or left as it was: read it again either way
    }
    return failed;
  }

  // Why the registry files may not be written now; "" when they may.
  std::string WriteBlocker() const {
    if (wine_ && WineServerRunning(root_))
      return "Wine is running on " + root_.string() +
             " and would write its registry over any change (end it first: wineserver -k)";
    return "";
  }

  const fs::path& Root() const { return root_; }
  const std::string& SystemDrive() const { return system_drive_; }
  const std::map<std::string, std::string>& Env() const { return env_; }

  // Where a Windows drive letter's root is on this machine: the volume for
  // the system drive; in a Wine prefix, the drive its dosdevices name, when
  // it lies inside the prefix or the user named it.
  std::optional<fs::path> DriveRoot(char letter) const {
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    if (letter < 'a' || letter > 'z') return std::nullopt;
    if (!wine_) {
      if (letter != std::tolower(static_cast<unsigned char>(system_drive_[0]))) return std::nullopt;
      return root_;
    }
    return wine_drives_[static_cast<size_t>(letter - 'a')];
  }

  // What a path of this system resolves to on this machine: a Windows path
  // ("C:\x", "\x" on the system drive) below its drive's root, or a path of
  // this machine inside one of the drives (the file scanners walk the
  // volume and name what they find by such paths) below that drive's root.
  // nullopt for a path on no drive of the system, or links that loop.
  std::optional<BelowRoot> Resolve(const std::string& path) const {
    if (!path.empty() && path[0] == '/') {
      // The drive whose root holds it; of drives inside one another, the
      // innermost.
      const fs::path host = fs::path(path).lexically_normal();
      std::optional<fs::path> best_drive, best_rest;
      for (char letter = 'a'; letter <= 'z'; ++letter) {
        const auto drive = DriveRoot(letter);
        if (!drive) continue;
        const fs::path relative = host.lexically_relative(drive->lexically_normal());
        if (relative.empty() || *relative.begin() == "..") continue;
        if (!best_drive || drive->lexically_normal().native().size() > best_drive->lexically_normal().native().size()) {
          best_drive = drive;
          best_rest = relative;
        }
      }
      if (!best_drive) return std::nullopt;
      return ResolveBelowRoot(*best_drive, WindowsPathParts(best_rest->native()));
    }
    std::optional<fs::path> drive;
    std::string_view rest = path;
    if (path.size() >= 2 && path[1] == ':') {
      drive = DriveRoot(path[0]);
      rest.remove_prefix(2);
    } else if (!path.empty() && path[0] == '\\') {
      drive = DriveRoot(system_drive_[0]);  // rooted: on the system drive
    }
    if (!drive) return std::nullopt;  // relative (nothing to anchor it to), or a drive that is not the system's
    return ResolveBelowRoot(*drive, WindowsPathParts(rest));
  }

  // The places a registry path names, the first that has a key answering
  // for it (HKEY_CLASSES_ROOT: the user's classes, then the machine's).
  std::vector<Place> Locate(RegRoot root, const std::string& path, RegView view) const {
    auto [first, rest] = SplitFirst(path);
    switch (root) {
      case RegRoot::kLocalMachine:
        if (LowerAscii(first) == "software") {
          if (view == RegView::k32 && !rest.empty()) {
            // The machine's 32-bit classes: Classes\Wow6432Node, which
            // 32-bit programs also reach as Wow6432Node\Classes (a link
            // on Windows; a key of its own in a hive some tool wrote).
            const auto [below, classes_rest] = SplitFirst(rest);
            if (SameTextAscii(below, "Classes") && Classes32(classes_rest) != classes_rest)
              return MachineClasses32(classes_rest);
          }
          if (view == RegView::k32 && !rest.empty()) {
            const Place wow = Below(software_, JoinPath("Wow6432Node", rest));
            std::string ignored;
            if (auto h = Reader(wow.file, ignored); h && h->Find(wow.path)) return {wow};
          }
          return {Below(software_, rest)};
        }
        if (LowerAscii(first) == "system") return {Below(system_, MapControlSet(rest))};
        return {};
      case RegRoot::kCurrentUser:
        return current_ < profiles_.size() ? UserPlaces(profiles_[current_], path, view) : std::vector<Place>{};
      case RegRoot::kUsers: {
        if (LowerAscii(first) == ".default") {
          if (default_user_) return {Below(*default_user_, rest)};
          return {};
        }
        const bool classes = first.size() > 8 && LowerAscii(first.substr(first.size() - 8)) == "_classes";
        const std::string sid = classes ? first.substr(0, first.size() - 8) : first;
        for (const auto& p : profiles_)
          if (LowerAscii(p.sid) == LowerAscii(sid)) {
            if (!classes) return UserPlaces(p, rest, view);
            if (auto usr = UserClasses(p)) return {Below(*usr, view == RegView::k32 ? Classes32(rest) : rest)};
            return {};
          }
        return {};
      }
      case RegRoot::kClassesRoot: {
        // The user's classes over the machine's, in the view asked for.
        std::vector<Place> out;
        const std::string in_view = view == RegView::k32 ? Classes32(path) : path;
        if (current_ < profiles_.size())
          if (auto usr = UserClasses(profiles_[current_])) out.push_back(Below(*usr, in_view));
        if (in_view == path) {
          out.push_back(Below(software_, JoinPath("Classes", path)));
        } else {
          for (auto& place : MachineClasses32(path)) out.push_back(std::move(place));
        }
        return out;
      }
    }
    return {};
  }

  // Where the machine keeps the 32-bit view of a path below its classes:
  // first as 32-bit programs name it (Wow6432Node\Classes), last where
  // Windows keeps it (Classes\Wow6432Node), which new keys go to.
  std::vector<Place> MachineClasses32(const std::string& path) const {
    return {Below(software_, JoinPath("Wow6432Node\\Classes", path)),
            Below(software_, JoinPath("Classes", Classes32(path)))};
  }
  // Whether a place is in the machine's SOFTWARE (not a user's classes).
  bool InSoftware(const Place& place) const { return place.file == software_.file && place.base == software_.base; }

  std::optional<std::string> UserShellFolder(const Profile& p, const char* value_name, const std::string& fallback) const {
    std::string text;
    if (auto ntuser = UserHive(p)) {
      const Place shell = Below(*ntuser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
      std::string ignored;
      if (auto h = Reader(shell.file, ignored))
        if (const auto node = h->Find(shell.path))
          if (auto v = h->Value(node, value_name)) text = RegValueText(*v);
    }
    if (text.empty()) text = fallback;
    auto env = env_;
    env["USERPROFILE"] = p.user.profile_folder;
    return Expand(text, env);
  }

  const Profile* CurrentProfile() const { return current_ < profiles_.size() ? &profiles_[current_] : nullptr; }
  const std::vector<Profile>& Profiles() const { return profiles_; }

  static std::string Expand(const std::string& text, const std::map<std::string, std::string>& env) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
      if (end == std::string::npos) {
        out += text[i++];
        continue;
      }
      auto it = env.find(UpperAscii(text.substr(i + 1, end - i - 1)));
      if (it == env.end()) {
        out += text.substr(i, end - i);  // unknown: as written (the closing % may open the next)
        i = end;
        continue;
      }
      out += it->second;
      i = end + 1;
    }
    return out;
  }

 private:
  static Place Below(const Place& part, const std::string& path) {
    return {part.file, JoinPath(part.path, path), part.base};
  }

  // A mounted volume: SOFTWARE and SYSTEM hives in Windows\System32\config.
  bool OpenVolume(std::string& error) {
    const auto config = ResolveCaseInsensitive(root_, "Windows\\System32\\config");
    if (!config || !fs::is_directory(*config)) {
      error = root_.string() + ": not a Windows installation (no Windows\\System32\\config) nor a Wine prefix (no system.reg)";
      return false;
    }
    // Found from the volume's root, so that a hive that is a link is
    // followed on the volume, never off it.
    const std::string in_config = "Windows\\System32\\config\\";
    for (auto [name, slot] : {std::pair{"SOFTWARE", &software_}, std::pair{"SYSTEM", &system_}}) {
      const auto file = ResolveCaseInsensitive(root_, in_config + name);
      if (!file) {
        error = config->string() + ": no " + name + " hive";
        return false;
      }
      *slot = {*file, "", ""};
      if (!Reader(*file, error)) return false;
    }
    if (auto file = ResolveCaseInsensitive(root_, in_config + "DEFAULT")) default_user_ = Place{*file, "", ""};
    return true;
  }

  // A Wine prefix: the machine's keys in system.reg (HKLM\SOFTWARE under
  // "Software", HKLM\SYSTEM under "System"), the user's in user.reg, the
  // default user's in userdef.reg; the drives in dosdevices.
  bool OpenWinePrefix(const std::string& outside_drives, std::string& error) {
    wine_ = true;
    if (!FindWineDrives(outside_drives, error)) return false;
    // The registry files as the prefix holds them (a link among them is
    // followed inside the prefix only).
    auto file = [&](const char* name) {
      const auto below = ResolveBelowRoot(root_, {name});
      return below ? below->host : root_ / name;
    };
    software_ = {file("system.reg"), "Software", "Software"};
    system_ = {software_.file, "System", "System"};
    if (!Reader(software_.file, error)) return false;
    std::error_code ec;
    if (fs::exists(file("userdef.reg"), ec)) default_user_ = Place{file("userdef.reg"), "", ""};
    user_reg_ = file("user.reg");
    std::string ignored;
    if (auto user = std::dynamic_pointer_cast<WineRegistryFile>(Reader(user_reg_, ignored))) {
      // "REGISTRY\User\S-1-5-21-..." names the profile the file belongs to.
      const std::string& rel = user->RelativeTo();
      const size_t cut = rel.find_last_of('\\');
      wine_user_sid_ = cut == std::string::npos ? rel : rel.substr(cut + 1);
    }
    return true;
  }

  // The prefix's drives: each link in dosdevices ("c:" -> "../drive_c")
  // whose folder lies inside the prefix, and those the user named that
  // lie outside it (Wine's "z:" is the host's whole file system: never
  // part of the system unless named). A drive inside the prefix is kept
  // as the prefix's path and the folders below it, so its paths read as
  // the prefix's.
  bool FindWineDrives(const std::string& outside_drives, std::string& error) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root_, ec);
    if (ec) {
      error = root_.string() + ": " + ec.message();
      return false;
    }
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const bool named = LowerAscii(outside_drives).find(letter) != std::string::npos;
      fs::path real = fs::canonical(root_ / "dosdevices" / (std::string(1, letter) + ":"), ec);
      if (ec && letter == 'c') real = fs::canonical(root_ / "drive_c", ec);  // a prefix without dosdevices
      if (ec || !fs::is_directory(real, ec)) {
        if (named) {
          error = root_.string() + ": no drive " + static_cast<char>(UpperAscii(letter)) + ": in dosdevices";
          return false;
        }
        continue;
      }
      const fs::path inside = real.lexically_relative(real_root);
      const size_t slot = static_cast<size_t>(letter - 'a');
      if (!inside.empty() && *inside.begin() != "..")
        wine_drives_[slot] = inside == "." ? root_ : root_ / inside;
      else if (named)
        wine_drives_[slot] = real;
    }
    return true;
  }

  std::optional<Place> UserHive(const Profile& p) const {
    if (wine_) {
      if (wine_user_sid_.empty() || LowerAscii(p.sid) != LowerAscii(wine_user_sid_)) return std::nullopt;
      return Place{user_reg_, "", ""};
    }
    if (auto file = ProfileFile(p, "NTUSER.DAT")) return Place{*file, "", ""};
    return std::nullopt;
  }
  // A file of a profile's folder, found regardless of case; the answer is
  // kept while the file is there (every registry read of a user's keys asks).
  std::optional<fs::path> ProfileFile(const Profile& p, const std::string& below) const {
    const std::string key = p.sid + "|" + below;
    {
      std::lock_guard<std::mutex> hold(profile_files_lock_);
      if (auto it = profile_files_.find(key); it != profile_files_.end()) {
        struct stat st {};
        // Still a file of its own (a link in its place is resolved afresh).
        if (::lstat(it->second.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return it->second;
        profile_files_.erase(it);
      }
    }
    const auto found = Resolve(p.user.profile_folder + "\\" + below);
    if (!found || !found->found) return std::nullopt;
    std::lock_guard<std::mutex> hold(profile_files_lock_);
    profile_files_[key] = found->host;
    return found->host;
  }
  std::optional<Place> UserClasses(const Profile& p) const {
    if (wine_) {
      // Wine keeps the user's classes in user.reg itself.
      if (auto user = UserHive(p)) {
        Place classes = Below(*user, "Software\\Classes");
        classes.base = classes.path;
        return classes;
      }
      return std::nullopt;
    }
    if (auto file = ProfileFile(p, "AppData\\Local\\Microsoft\\Windows\\UsrClass.dat")) return Place{*file, "", ""};
    return std::nullopt;
  }
  std::vector<Place> UserPlaces(const Profile& p, const std::string& path, RegView view) const {
    // HKCU\Software\Classes is the user's classes hive.
    if (StartsWithNoCase(path, "Software\\Classes") &&
        (path.size() == 16 || path[16] == '\\'))
      if (auto usr = UserClasses(p)) {
        const std::string below = path.size() > 17 ? path.substr(17) : "";
        return {Below(*usr, view == RegView::k32 ? Classes32(below) : below)};
      }
    if (auto ntuser = UserHive(p)) return {Below(*ntuser, path)};
    return {};
  }

  std::string MapControlSet(const std::string& rest) const {
    auto [first, tail] = SplitFirst(rest);
    if (LowerAscii(first) != "currentcontrolset") return rest;
    return JoinPath(control_set_, tail);
  }

  void LoadProfiles() {
    std::string ignored;
    // CurrentControlSet: a key of that name where the file keeps one (Wine),
    // else the ControlSet00N that Select\Current names.
    if (auto sys = Reader(system_.file, ignored)) {
      if (sys->Find(JoinPath(system_.path, "CurrentControlSet"))) {
        control_set_ = "CurrentControlSet";
      } else {
        uint32_t current = 1;
        if (const auto sel = sys->Find(JoinPath(system_.path, "Select")))
          if (auto v = sys->Value(sel, "Current"); v && v->data.size() >= 4)
            current = v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24;
        char name[32];
        std::snprintf(name, sizeof name, "ControlSet%03u", current);
        control_set_ = name;
      }
    }
    const auto nt = registry_.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (nt)
      if (auto v = nt->Value("SystemRoot"); v && RegValueText(*v).size() >= 2)
        system_drive_ = RegValueText(*v).substr(0, 2);
    const std::string list_path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    const auto list = registry_.OpenKey(RegRoot::kLocalMachine, list_path);
    if (!list) return;
    std::map<std::string, std::string> basic = {{"SYSTEMDRIVE", system_drive_}};
    if (auto v = list->Value("ProgramData")) program_data_ = Expand(RegValueText(*v), basic);
    for (const auto& sid : list->SubKeyNames()) {
      if (sid.size() < 14) continue;  // the service accounts' short identifiers
      const auto key = registry_.OpenKey(RegRoot::kLocalMachine, list_path + "\\" + sid);
      auto v = key ? key->Value("ProfileImagePath") : std::nullopt;
      if (!v) continue;
      const std::string folder = Expand(RegValueText(*v), basic);
      const size_t slash = folder.find_last_of('\\');
      profiles_.push_back({sid, {slash == std::string::npos ? folder : folder.substr(slash + 1), folder}});
    }
  }

  void LoadEnvironment() {
    env_["SYSTEMDRIVE"] = system_drive_;
    const auto nt = registry_.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    std::string system_root = system_drive_ + "\\Windows";
    if (nt)
      if (auto v = nt->Value("SystemRoot")) system_root = RegValueText(*v);
    env_["SYSTEMROOT"] = env_["WINDIR"] = system_root;
    const auto cv = registry_.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    auto cv_value = [&](const char* name, const std::string& fallback) {
      if (cv)
        if (auto v = cv->Value(name)) return Expand(RegValueText(*v), env_);
      return fallback;
    };
    env_["PROGRAMFILES"] = cv_value("ProgramFilesDir", system_drive_ + "\\Program Files");
    env_["PROGRAMFILES(X86)"] = cv_value("ProgramFilesDir (x86)", system_drive_ + "\\Program Files (x86)");
    env_["COMMONPROGRAMFILES"] = cv_value("CommonFilesDir", env_["PROGRAMFILES"] + "\\Common Files");
    env_["PROGRAMDATA"] = env_["ALLUSERSPROFILE"] = program_data_.empty() ? system_drive_ + "\\ProgramData" : program_data_;
    // The machine's environment, then the user's, each value expanded with
    // what is known so far.
    auto add_from = [&](std::unique_ptr<RegistryKey> key) {
      if (!key) return;
      for (const auto& name : key->ValueNames())
        if (auto v = key->Value(name)) env_[UpperAscii(name)] = Expand(RegValueText(*v), env_);
    };
    add_from(registry_.OpenKey(RegRoot::kLocalMachine,
                               "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"));
    if (const Profile* p = CurrentProfile()) {
      env_["USERPROFILE"] = p->user.profile_folder;
      env_["USERNAME"] = p->user.name;
      env_["APPDATA"] = *UserShellFolder(*p, "AppData", "%USERPROFILE%\\AppData\\Roaming");
      env_["LOCALAPPDATA"] = *UserShellFolder(*p, "Local AppData", "%USERPROFILE%\\AppData\\Local");
      add_from(registry_.OpenKey(RegRoot::kCurrentUser, "Environment"));
    }
  }

  fs::path root_;
  bool wine_ = false;
  std::array<std::optional<fs::path>, 26> wine_drives_;  // a: to z:, in a Wine prefix
  fs::path user_reg_;
  Place software_, system_;
  std::optional<Place> default_user_;  // HKEY_USERS\.DEFAULT
  std::string wine_user_sid_;         // whose keys user.reg holds
  std::string control_set_ = "ControlSet001";
  std::string system_drive_ = "C:";
  std::string program_data_;
  std::vector<Profile> profiles_;
  size_t current_ = 0;
  std::map<std::string, std::string> env_;
  mutable std::mutex profile_files_lock_;
  mutable std::map<std::string, fs::path> profile_files_;
  // Registry files kept open for reading; scanners read from two threads.
  mutable std::mutex readers_lock_;
  mutable std::map<fs::path, std::shared_ptr<RegistryFile>> readers_;
  // The batch of registry changes: each file changed in it, open writable,
  // with the number of its changes; a file whose batch was given up keeps
  // why instead of its copy. Under readers_lock_ (reads look here first).
  struct BatchFile {
    std::shared_ptr<RegistryFile> file;
    uint64_t changes = 0;
    std::string given_up;
  };
  bool batch_ = false;
  std::map<fs::path, BatchFile> batch_files_;
  OfflineRegistry registry_;
  OfflineFiles files_;
  NotRunning processes_;
  OfflineServices services_;
  OfflineWinsock winsock_;
};

// ---- registry ----

std::unique_ptr<RegistryKey> OfflineRegistry::OpenKey(RegRoot root, const std::string& path, RegView view) const {
  std::vector<std::unique_ptr<RegistryKey>> found;
  for (const auto& place : system_.Locate(root, path, view)) {
    std::string ignored;
    auto hive = system_.Reader(place.file, ignored);
    if (!hive) continue;
    const auto node = place.path.empty() ? hive->Root() : hive->Find(place.path);
    if (node) found.push_back(std::make_unique<FileKey>(hive, node));
  }
  if (found.empty()) return nullptr;
  if (found.size() == 1) return std::move(found.front());
  return std::make_unique<MergedKey>(std::move(found));
}

namespace {

// Of the places a path names, the first that holds the key; the last (for
// HKEY_CLASSES_ROOT: the machine's classes) when none does.
const Place* Holder(const OfflineWindows& system, const std::vector<Place>& places) {
  for (const auto& place : places) {
    std::string ignored;
    if (auto file = system.Reader(place.file, ignored); file && (place.path.empty() || file->Find(place.path)))
      return &place;
  }
  return places.empty() ? nullptr : &places.back();
}

// Runs `change` on the registry file that holds a registry path (see
// Holder) and commits it; in a batch, the batch's copy of the file is
// changed and written when the batch is committed.
Result Change(OfflineWindows& system, RegRoot root, const std::string& path, RegView view,
              const std::function<Result(RegistryFile&, const Place&)>& change) {
  const auto places = system.Locate(root, path, view);
  if (places.empty()) return Result::Fail(path + ": no hive holds this key");
  if (std::string why = system.WriteBlocker(); !why.empty()) return Result::Fail(why);
  const Place place = *Holder(system, places);
  if (system.Batching()) return system.ChangeInBatch(place, change);
  std::string error;
  auto hive = OpenRegistryFile(place.file, true, error);
  if (!hive) return Result::Fail(error);  // a damaged hive is never written
  Result r = change(*hive, place);
  if (!r.ok) return r;
  r = hive->Commit();
  system.Forget(place.file);  // the file on disk is another now (or was left as it was: read it again either way)
  return r;
}

}  // namespace

Result OfflineRegistry::SetValue(RegRoot root, const std::string& path, const RegValue& value, RegView view) {
  return Change(system_, root, path, view, [&](RegistryFile& hive, const Place& place) {
    const auto node = hive.CreateKey(place.path);
    if (!node || !hive.SetValue(node, value)) return Result::Fail(path + ": cannot set " + value.name);
    return Result::Ok();
  });
}

Result OfflineRegistry::DeleteValue(RegRoot root, const std::string& path, const std::string& name, RegView view) {
  return Change(system_, root, path, view, [&](RegistryFile& hive, const Place& place) {
    const auto node = hive.Find(place.path);
    if (!node || !hive.DeleteValue(node, name)) return Result::Fail(path + ": no value " + name);
    return Result::Ok();
  });
}

Result OfflineRegistry::DeleteKeyTree(RegRoot root, const std::string& path, RegView view) {
  return Change(system_, root, path, view, [&](RegistryFile& hive, const Place& place) {
    // The root of a hive (or of a part of a Wine file) is never deleted.
    if (place.path.size() <= place.base.size()) return Result::Fail(path + ": a hive's root key cannot be deleted");
    const auto node = hive.Find(place.path);
    if (!node || !hive.DeleteKey(node)) return Result::Fail(path + ": no such key");
    return Result::Ok();
  });
}

Result OfflineRegistry::SaveKeyTree(RegRoot root, const std::string& path, const fs::path& hive_file, RegView view) {
  const auto places = system_.Locate(root, path, view);
  if (places.empty()) return Result::Fail(path + ": no hive holds this key");
  const Place& place = *Holder(system_, places);
  std::string error;
  auto from = system_.Reader(place.file, error);
  if (!from) return Result::Fail(error);
  const auto node = place.path.empty() ? from->Root() : from->Find(place.path);
  if (!node) return Result::Fail(path + ": no such key");
  if (!Hive::CreateEmpty(hive_file, error)) return Result::Fail(error);
  auto to = Hive::Open(hive_file, true, error);
  if (!to) return Result::Fail(error);
  if (!CopyTree(*from, node, *to, to->Root(), ""))
    return Result::Fail(path + ": cannot copy the key tree (it loops, or holds a name that cannot be read)");
  return to->Commit();
}

Result OfflineRegistry::RestoreKeyTree(RegRoot root, const std::string& path, const fs::path& hive_file, RegView view) {
  std::string error;
  auto from = Hive::Open(hive_file, false, error);
  if (!from) return Result::Fail(error);
  return Change(system_, root, path, view, [&](RegistryFile& hive, const Place& place) {
    const auto node = hive.CreateKey(place.path);
    if (!node || !CopyTree(*from, from->Root(), hive, node, place.path))
      return Result::Fail(path + ": cannot restore the key tree");
    return Result::Ok();
  });
}

void OfflineRegistry::BeginBatch() { system_.BeginBatch(); }
std::map<std::string, uint64_t> OfflineRegistry::BatchChanges() const { return system_.BatchChanges(); }
std::map<std::string, std::string> OfflineRegistry::CommitBatch() { return system_.CommitBatch(); }

std::optional<std::string> OfflineRegistry::NativeKeyPath(RegRoot root, const std::string& path, RegView view) const {
  const auto places = system_.Locate(root, path, view);
  if (places.empty()) return std::nullopt;
  const Place& place = *Holder(system_, places);
  std::string ignored;
  const auto file = system_.Reader(place.file, ignored);
  if (!file || (!place.path.empty() && !file->Find(place.path))) return std::nullopt;
  // The place's path is the key's real path inside its file; the part of
  // the root that the file stands for goes in front of it.
  std::string in_file = place.path;
  if (!place.base.empty() && in_file.size() >= place.base.size()) in_file = in_file.substr(place.base.size());
  while (!in_file.empty() && in_file[0] == '\\') in_file.erase(0, 1);
  // Wow6432Node\Classes is a link to Classes\Wow6432Node: the kernel names
  // a key reached through it by the link's target.
  if (system_.InSoftware(place) && StartsWithNoCase(in_file, "Wow6432Node\\Classes\\"))
    in_file = "Classes\\Wow6432Node\\" + in_file.substr(20);
  auto [first, rest] = SplitFirst(path);
  switch (root) {
    case RegRoot::kLocalMachine:
      return JoinPath(UpperAscii(first), in_file);  // SOFTWARE or SYSTEM, then the path in that hive
    case RegRoot::kClassesRoot:
      // Below HKEY_CLASSES_ROOT whichever classes hold it.
      if (system_.InSoftware(place) && StartsWithNoCase(in_file, "Classes\\"))
        return in_file.substr(8);
      return in_file;
    case RegRoot::kCurrentUser:
    case RegRoot::kUsers:
      return path;  // user hives are not redirected
  }
  return path;
}

// ---- files ----

std::optional<std::string> OfflineFiles::LongPathName(const std::string& path) const {
  // The volume's spelling of each part, under the path's own drive.
  const bool has_drive = path.size() >= 2 && path[1] == ':';
  if (!has_drive && (path.empty() || path[0] != '\\')) return std::nullopt;  // relative, or a path of this machine
  const auto found = system_.Resolve(path);
  if (!found || !found->found) return std::nullopt;
  std::string out = has_drive ? path.substr(0, 2) : "";
  for (const auto& part : found->spelt) out += "\\" + part;
  if (path.back() == '\\' || path.back() == '/') out += "\\";
  return out;
}

std::optional<std::string> OfflineFiles::Folder(KnownFolder folder) const {
  const auto& env = system_.Env();
  auto var = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  const Profile* p = system_.CurrentProfile();
  switch (folder) {
    case KnownFolder::kProfile: return var("USERPROFILE");
    case KnownFolder::kAppData: return var("APPDATA");
    case KnownFolder::kLocalAppData: return var("LOCALAPPDATA");
    case KnownFolder::kCommonAppData: return var("PROGRAMDATA");
    case KnownFolder::kDesktop:
    case KnownFolder::kDocuments:
    case KnownFolder::kStartMenu:
    case KnownFolder::kStartup:
    case KnownFolder::kPrograms:
    case KnownFolder::kFavorites:
    case KnownFolder::kLocalLow:
      if (!p) return std::nullopt;
      return system_.ShellFolderOf(*p, folder);
    case KnownFolder::kCommonStartup: {
      const auto key = system_.registry().OpenKey(
          RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
      if (key)
        if (auto v = key->Value("Common Startup")) return OfflineWindows::Expand(RegValueText(*v), env);
      return OfflineWindows::Expand("%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp", env);
    }
    case KnownFolder::kProgramFiles: return var("PROGRAMFILES");
    case KnownFolder::kProgramFilesX86: return var("PROGRAMFILES(X86)");
    case KnownFolder::kCommonFiles: return var("COMMONPROGRAMFILES");
    case KnownFolder::kWindows: return var("SYSTEMROOT");
    case KnownFolder::kSystem: {
      auto root = var("SYSTEMROOT");
      if (!root) return std::nullopt;
      return *root + "\\System32";
    }
    case KnownFolder::kTemp: {
      if (auto t = var("TEMP")) return t;
      if (!p) return std::nullopt;
      return OfflineWindows::Expand("%USERPROFILE%\\AppData\\Local\\Temp", env);
    }
  }
  return std::nullopt;
}

std::optional<std::string> OfflineFiles::Environment(const std::string& name) const {
  auto it = system_.Env().find(UpperAscii(name));
  if (it == system_.Env().end()) return std::nullopt;
  return it->second;
}

std::string OfflineFiles::ExpandEnvironment(const std::string& text) const {
  return OfflineWindows::Expand(text, system_.Env());
}

std::optional<fs::path> OfflineFiles::HostPath(const std::string& path) const {
  const auto found = system_.Resolve(path);
  if (!found) return std::nullopt;
  return found->host;
}

Result OfflineFiles::DeleteNow(const std::string& path) {
  const auto host = HostPath(path);
  if (!host) return Result::Fail(path + ": not on this volume");
  struct stat st {};
  const bool folder = ::lstat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if ((folder ? ::rmdir(host->c_str()) : ::unlink(host->c_str())) == 0) return Result::Ok();
  return Result::Fail(path + ": " + std::strerror(errno));
}

Result OfflineFiles::DeleteAtNextStart(const std::string& path) {
  // Windows deletes at start what PendingFileRenameOperations lists: the
  // NT path of the file, then an empty target.
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  std::vector<std::string> entries;
  if (auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, key))
    if (auto v = k->Value("PendingFileRenameOperations")) {
      // Pairs of NUL-terminated strings (a source, then a target that is
      // empty for a deletion), then one more NUL.
      std::u16string current;
      for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
        if (c) {
          current += c;
          continue;
        }
        entries.push_back(Utf16ToUtf8(current));
        current.clear();
      }
      if (entries.size() % 2 == 1 && entries.back().empty()) entries.pop_back();  // the closing NUL
      if (entries.size() % 2 == 1) entries.pop_back();  // a damaged list: drop the odd one out
    }
  entries.push_back("\\??\\" + path);
  entries.push_back("");
  RegValue value{"PendingFileRenameOperations", RegType::kMultiString, {}};
  for (const auto& e : entries) {
    for (char16_t c : Utf8ToUtf16(e)) {
      value.data.push_back(static_cast<uint8_t>(c));
      value.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return system_.registry().SetValue(RegRoot::kLocalMachine, key, value);
}

// ---- services, Winsock ----

std::vector<ServiceInfo> OfflineServices::List() const {
  std::vector<ServiceInfo> out;
  const auto services = system_.registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  if (!services) return out;
  for (const auto& name : services->SubKeyNames()) {
    const auto key = system_.registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + name);
    if (!key) continue;
    auto image = key->Value("ImagePath");
    auto start = key->Value("Start");
    if (!image && !start) continue;  // not a service (a parameters key)
    ServiceInfo s;
    s.name = name;
    if (image) s.image_path = RegValueText(*image);
    if (auto d = key->Value("DisplayName")) s.display_name = RegValueText(*d);
    if (start && start->data.size() >= 4) s.start = static_cast<ServiceStart>(start->data[0]);
    out.push_back(std::move(s));
  }
  return out;
}

Result OfflineServices::Disable(const std::string& name) {
  // Setting the value would create the key: a service that is not there
  // is not made up.
  if (!system_.registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + name))
    return Result::Fail(name + ": no such service");
  return system_.registry().SetValue(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + name,
                                     RegDwordValue("Start", static_cast<uint32_t>(ServiceStart::kDisabled)));
}

// The Winsock catalog as Windows keeps it: under Protocol_Catalog9, the
// entries of each catalog (Catalog_Entries, and Catalog_Entries64 on 64-bit
// systems) numbered from 000000000001 without a gap, each a
// PackedCatalogItem: the provider's DLL path (ANSI, 260 bytes), then its
// WSAPROTOCOL_INFOW (provider GUID at 20, description at 116); the
// catalog's Num_Catalog_Entries(64) value counts them.
const char* const kCatalog9 = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";
constexpr std::pair<const char*, const char*> kCatalogs[] = {{"Catalog_Entries", "Num_Catalog_Entries"},
                                                             {"Catalog_Entries64", "Num_Catalog_Entries64"}};
constexpr size_t kPathBytes = 260;

std::optional<WinsockProvider> UnpackCatalogItem(const std::vector<uint8_t>& d) {
  if (d.size() < kPathBytes + 36) return std::nullopt;  // not even a provider GUID
  WinsockProvider p;
  const uint8_t* g = d.data() + kPathBytes + 20;
  char id[40];
  std::snprintf(id, sizeof id, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24, g[4] | g[5] << 8, g[6] | g[7] << 8,
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  p.id = id;
  p.path = std::string(reinterpret_cast<const char*>(d.data()), strnlen(reinterpret_cast<const char*>(d.data()), kPathBytes));
  std::u16string desc;
  for (size_t i = kPathBytes + 116; i + 1 < d.size() && i < kPathBytes + 116 + 512; i += 2) {
    const char16_t c = static_cast<char16_t>(d[i] | d[i + 1] << 8);
    if (!c) break;
    desc += c;
  }
  p.description = Utf16ToUtf8(desc);
  return p;
}

std::vector<std::string> SortedEntries(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<WinsockProvider> OfflineWinsock::List() const {
  std::vector<WinsockProvider> out;
  for (const auto& [catalog, count] : kCatalogs) {
    const std::string base = std::string(kCatalog9) + "\\" + catalog;
    const auto key = system_.registry().OpenKey(RegRoot::kLocalMachine, base);
    if (!key) continue;
    for (const auto& entry : SortedEntries(key->SubKeyNames())) {
      const auto item = system_.registry().OpenKey(RegRoot::kLocalMachine, base + "\\" + entry);
      if (!item) continue;
      if (auto packed = item->Value("PackedCatalogItem"))
        if (auto p = UnpackCatalogItem(packed->data)) out.push_back(std::move(*p));
    }
  }
  return out;
}

// Removes every entry of the provider from both catalogs, as
// WSCDeinstallProvider does, numbering the rest again from 1 and counting
// them: one commit of the SYSTEM hive, so the catalog is never seen with a
// gap.
Result OfflineWinsock::Remove(const std::string& id) {
  size_t removed = 0;
  Result r = Change(system_, RegRoot::kLocalMachine, kCatalog9, RegView::kDefault,
                    [&](RegistryFile& f, const Place& place) {
    const auto catalog9 = f.Find(place.path);
    if (!catalog9) return Result::Fail("no Winsock catalog on this system");
    for (const auto& [catalog, count] : kCatalogs) {
      const auto entries = f.Find(catalog, catalog9);
      if (!entries) continue;
      const auto names = SortedEntries(f.SubKeyNames(entries));
      if (names.size() != f.SubKeyCount(entries)) return Result::Fail(std::string(catalog) + ": an entry name cannot be read");
      std::vector<std::vector<RegValue>> keep;
      bool changed = false;
      for (const auto& name : names) {
        const auto node = f.Find(name, entries);
        if (!f.SubKeyNames(node).empty() || f.ValueNames(node).size() != f.ValueCount(node))
          return Result::Fail(std::string(catalog) + "\\" + name + ": not a catalog entry this tool can rewrite");
        std::vector<RegValue> values;
        bool ours = false;
        for (const auto& value_name : f.ValueNames(node)) {
          auto v = f.Value(node, value_name);
          if (!v) return Result::Fail(std::string(catalog) + "\\" + name + ": a value cannot be read");
          if (SameTextAscii(value_name, "PackedCatalogItem"))
            if (auto p = UnpackCatalogItem(v->data)) ours = SameTextAscii(p->id, id);
          values.push_back(std::move(*v));
        }
        if (ours) {
          ++removed;
          changed = true;
        } else {
          keep.push_back(std::move(values));
        }
      }
      if (!changed) continue;
      for (const auto& name : names)
        if (!f.DeleteKey(f.Find(name, entries))) return Result::Fail(std::string(catalog) + ": cannot rewrite");
      for (size_t i = 0; i < keep.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%012zu", i + 1);
        const auto node = f.CreateKey(place.path + "\\" + catalog + "\\" + name);
        if (!node) return Result::Fail(std::string(catalog) + ": cannot rewrite");
        for (const auto& v : keep[i])
          if (!f.SetValue(node, v)) return Result::Fail(std::string(catalog) + ": cannot rewrite");
      }
      if (!f.SetValue(catalog9, RegDwordValue(count, static_cast<uint32_t>(keep.size()))))
        return Result::Fail(std::string(catalog) + ": cannot count the entries");
    }
    if (!removed) return Result::Fail(id + ": no such Winsock provider in the catalog");
    return Result::Ok();
  });
  return r;
}

}  // namespace

std::optional<fs::path> ResolveCaseInsensitive(const fs::path& root, const std::string& windows_path) {
  const auto below = ResolveBelowRoot(root, WindowsPathParts(windows_path));
  if (!below || !below->found) return std::nullopt;
  return below->host;
}

std::unique_ptr<InspectedSystem> OpenOfflineWindows(const fs::path& root, const std::string& user,
                                                    const std::string& outside_drives, std::string& error) {
  auto system = std::make_unique<OfflineWindows>(root);
  if (!system->Open(user, outside_drives, error)) return nullptr;
  return system;
}

std::unique_ptr<InspectedSystem> OpenOfflineWindows(const fs::path& root, const std::string& user, std::string& error) {
  return OpenOfflineWindows(root, user, "", error);
}

std::optional<WinsockProvider> UnpackWinsockCatalogItem(const std::vector<uint8_t>& packed) {
  return UnpackCatalogItem(packed);
}

}  // namespace kv::platform
