// The inspected system: the one door through which scanners, cleaners and
// start-up reach an operating system. Behind it stand the local Linux host,
// an offline Windows installation (a mounted volume with its hives, or a Wine
// prefix) and live Windows (the MinGW-w64 build, platform/windows).
//
// The interfaces speak the system's own language, not the host's: registry
// roots and views, Windows paths as text, process and service identities as
// plain numbers and names. Text is UTF-8. Paths of the inspected system stay
// text ("C:\Windows\notepad.exe" on Windows, "/usr/bin/ls" on Linux);
// HostPath() says where such a path lives on the machine that runs us (a
// path of this machine inside one of the system's drives stays as it is).
//
// Failures: a part the system does not have (a registry on Linux) answers
// with Available() false and finds nothing; an operation that fails says why
// in its Result, never by a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

// What an operation that changes the system answers.
struct [[nodiscard]] Result {
  bool ok = true;
  std::string error;  // why, when not ok
  static Result Ok() { return {}; }
  static Result Fail(std::string why) { return {false, std::move(why)}; }
};

// ---- Registry ----------------------------------------------------------

enum class RegRoot : uint32_t {
  kClassesRoot = 0x80000000,
  kCurrentUser = 0x80000001,
  kLocalMachine = 0x80000002,
  kUsers = 0x80000003,
};

// Which half of a 64-bit registry a key is read in: the system's own, the
// 32-bit programs' (Wow6432Node), or the 64-bit one.
enum class RegView { kDefault, k32, k64 };

// Value types as the registry numbers them.
enum class RegType : uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kMultiString = 7,
  kQword = 11,
};

struct RegValue {
  std::string name;  // "" for the default value
  RegType type = RegType::kNone;
  std::vector<uint8_t> data;  // as stored (strings in UTF-16LE)
};

// A key path as the registry takes it: without the leading backslash that
// native key names and the database's rules may carry ("\CLSID\{...}").
inline std::string RegistryKeyPath(const std::string& key) {
  return !key.empty() && key[0] == '\\' ? key.substr(1) : key;
}

// The registry text of a value (UTF-16LE strings decoded; "" for others).
std::string RegValueText(const RegValue& value);
// A string value ("REG_SZ" or "REG_EXPAND_SZ") from UTF-8 text.
RegValue RegStringValue(const std::string& name, const std::string& text, bool expand = false);
RegValue RegDwordValue(const std::string& name, uint32_t v);

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual std::vector<std::string> SubKeyNames() const = 0;
  virtual std::vector<std::string> ValueNames() const = 0;
  virtual std::optional<RegValue> Value(const std::string& name) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // False for a system that keeps no registry (the Linux host).
  virtual bool Available() const = 0;
  // The key `path` ("Software\Microsoft\Windows\CurrentVersion\Run") under
  // `root`, or nullptr when it does not exist or cannot be read.
  virtual std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path,
                                               RegView view = RegView::kDefault) const = 0;
  virtual Result SetValue(RegRoot root, const std::string& path, const RegValue& value,
                          RegView view = RegView::kDefault) = 0;
  virtual Result DeleteValue(RegRoot root, const std::string& path, const std::string& name,
                             RegView view = RegView::kDefault) = 0;
  // Deletes the key with everything below it.
  virtual Result DeleteKeyTree(RegRoot root, const std::string& path, RegView view = RegView::kDefault) = 0;
  // Writes the key and everything below it to a hive file, and puts such a
  // file back (quarantine of registry keys); the key is created when it is
  // missing, and what the file holds is written over what is there.
  virtual Result SaveKeyTree(RegRoot root, const std::string& path, const std::filesystem::path& hive_file,
                             RegView view = RegView::kDefault) = 0;
  virtual Result RestoreKeyTree(RegRoot root, const std::string& path, const std::filesystem::path& hive_file,
                                RegView view = RegView::kDefault) = 0;
  // Where the key `path` seen through `view` really is, below the same
  // root, as the system's kernel names it: the 32-bit view's keys under
  // Wow6432Node, CurrentControlSet as the ControlSet00N it stands for.
  // Keys reached through different views compare by it. nullopt when the
  // key does not exist (or the system keeps no registry).
  virtual std::optional<std::string> NativeKeyPath(RegRoot, const std::string&, RegView) const { return std::nullopt; }

  // Changes in one batch, for a registry kept in files that are written
  // whole (an offline system): after BeginBatch every change stays in
  // memory, reads see it, and CommitBatch writes each changed file once. A
  // registry that writes each change through (live Windows) has nothing to
  // batch, which the defaults say.
  virtual void BeginBatch() {}
  // How many changes the batch holds for each file it has changed so far
  // (by the file's path): a caller tells by the counts before and after a
  // step which files that step changed.
  virtual std::map<std::string, uint64_t> BatchChanges() const { return {}; }
  // Ends the batch and writes every file it changed. The answer names each
  // file that was not written, with why: none of the batch's changes to it
  // took effect, and it reads as it did before the batch.
  [[nodiscard]] virtual std::map<std::string, std::string> CommitBatch() { return {}; }
};

// ---- Files and folders -------------------------------------------------

// The folders the system knows by role (the shell's special folders on
// Windows, XDG and the usual places on Linux).
enum class KnownFolder {
  kProfile,           // the current user's home
  kAppData,           // roaming application data
  kLocalAppData,
  kCommonAppData,     // all users' application data
  kDesktop,
  kDocuments,
  kStartMenu,
  kStartup,
  kCommonStartup,
  kProgramFiles,
  kProgramFilesX86,
  kCommonFiles,
  kWindows,
  kSystem,
  kTemp,
  kPrograms,   // the start menu's programs
  kFavorites,
  kLocalLow,   // low-integrity local application data (Windows 6 and later)
};
const char* KnownFolderName(KnownFolder folder);
inline constexpr KnownFolder kAllKnownFolders[] = {
    KnownFolder::kProfile,        KnownFolder::kAppData,       KnownFolder::kLocalAppData,
    KnownFolder::kCommonAppData,  KnownFolder::kDesktop,       KnownFolder::kDocuments,
    KnownFolder::kStartMenu,      KnownFolder::kStartup,       KnownFolder::kCommonStartup,
    KnownFolder::kProgramFiles,   KnownFolder::kProgramFilesX86, KnownFolder::kCommonFiles,
    KnownFolder::kWindows,        KnownFolder::kSystem,        KnownFolder::kTemp,
    KnownFolder::kPrograms,       KnownFolder::kFavorites,     KnownFolder::kLocalLow,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The folder in the system's own path form, or nullopt when the system
  // has no such folder.
  virtual std::optional<std::string> Folder(KnownFolder folder) const = 0;
  // A variable of the system's environment ("SystemRoot", "HOME").
  virtual std::optional<std::string> Environment(const std::string& name) const = 0;
  // Expands %NAME% (Windows) or $NAME / ${NAME} (Linux) references; unknown
  // ones stay as written.
  virtual std::string ExpandEnvironment(const std::string& text) const = 0;
  // Where a path of the inspected system lives on this machine (the same
  // path on the local host; found case-insensitively on a mounted volume);
  // nullopt when it maps nowhere.
  virtual std::optional<std::filesystem::path> HostPath(const std::string& path) const = 0;
  // Alternate data streams of a file (":name:$DATA" each); live Windows only.
  virtual std::vector<std::string> AlternateStreams(const std::string& path) const = 0;
  // Deletes a file, or a folder that is empty; a link goes, not what it
  // points to.
  virtual Result DeleteNow(const std::string& path) = 0;
  // Deleted when the last handle closes (live Windows), or at once (Linux,
  // where open files may be removed, and an offline system, which runs none).
  virtual Result DeleteOnClose(const std::string& path) = 0;
  // Deleted when the system next starts (PendingFileRenameOperations); fails on Linux.
  virtual Result DeleteAtNextStart(const std::string& path) = 0;
  // A Windows path with every 8.3 alias ("PROGRA~1") replaced by the
  // entry's long name, each part spelt as the volume spells it; nullopt when
  // a part cannot be found (or the system has no such names).
  virtual std::optional<std::string> LongPathName(const std::string&) const { return std::nullopt; }
  // The target a shell link (".lnk") names, as the system resolves it; ""
  // when the file is no link or names nothing. Here: the file at HostPath()
  // read with the project's own parser; live Windows asks its shell.
  virtual std::string ShortcutTarget(const std::string& path) const;
};

// ---- Processes, services, Winsock --------------------------------------

struct ProcessInfo {
  uint32_t id = 0;
  uint32_t parent_id = 0;
  std::string name;          // the image's file name
  std::string image_path;    // the system's path of the image; "" when unknown
  std::string command_line;  // arguments joined by spaces; "" when unknown
};

// A running process's image as it can be read: its path (without the mark
// the system adds to the path of a deleted image), and where the image can
// be read when the file at that path is no longer it (deleted, or replaced
// since the process started): "/proc/PID/exe" on Linux; "" when the file is
// the image or the system cannot tell.
struct RunningImage {
  std::string path;
  std::string handle;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // False for a system that is not running (an offline installation).
  virtual bool Available() const = 0;
  virtual std::vector<ProcessInfo> List() const = 0;
  // The images a process has loaded (its own first), as system paths.
  virtual std::vector<std::string> Modules(uint32_t process_id) const = 0;
  // The image of a listed process, from its `image_path`.
  virtual RunningImage ReadableImage(uint32_t process_id, const std::string& image_path) const {
    (void)process_id;
    return {image_path, ""};
  }
  // Ends the process. With `expected_image`, only while it still runs that
  // image (a number freed by its process may belong to another by now): a
  // process that runs something else is left alone and the answer says so.
  virtual Result Terminate(uint32_t process_id, const std::string& expected_image = "") = 0;
  // Starts a program with its parameters, hidden, without waiting for it;
  // fails on a system that runs nothing (offline) or has no such program.
  virtual Result Start(const std::string& program, const std::string& parameters) {
    (void)parameters;
    return Result::Fail(program + ": this system does not start programs");
  }
};

enum class ServiceStart : uint32_t { kBoot = 0, kSystem = 1, kAutomatic = 2, kManual = 3, kDisabled = 4 };

struct ServiceInfo {
  std::string name;
  std::string display_name;
  std::string image_path;  // as registered (a command line)
  ServiceStart start = ServiceStart::kManual;
  bool running = false;
};

class Services {
 public:
  virtual ~Services() = default;
  // False for a system without a service manager (the Linux host).
  virtual bool Available() const = 0;
  virtual std::vector<ServiceInfo> List() const = 0;
  // Whether a service of that name is registered (names compare without
  // regard to ASCII case).
  virtual bool Exists(const std::string& name) const;
  virtual Result Stop(const std::string& name) = 0;
  // Sets the start type to disabled; fails for a service that does not exist.
  virtual Result Disable(const std::string& name) = 0;
};

// One entry of the Winsock catalog. A provider may have several (one per
// protocol); Remove takes them all out.
struct WinsockProvider {
  std::string id;    // the provider's GUID as text, "{XXXXXXXX-XXXX-...}"
  std::string path;  // the provider DLL, as registered
  std::string description;
};

class WinsockCatalog {
 public:
  virtual ~WinsockCatalog() = default;
  virtual bool Available() const = 0;
  virtual std::vector<WinsockProvider> List() const = 0;
  virtual Result Remove(const std::string& id) = 0;
};

// ---- Start-up places outside the registry --------------------------------

// Where a Linux system is told to start a program: an XDG autostart entry
// (Exec= of a .desktop file), a systemd unit (ExecStart=), a line of a
// crontab, a line of rc.local.
enum class StartupKind { kDesktopEntry, kSystemdUnit, kCrontab, kRcLocal };

struct StartupEntry {
  StartupKind kind = StartupKind::kDesktopEntry;
  std::string entry;    // the file that holds it, as the system's path
  std::string program;  // the program it runs, as the system's path
};

// Whether the entry's file is the start's own, so that removing the file
// disables it (an autostart entry, a unit); a crontab or rc.local holds
// other starts as well and stays.
inline bool EntryFileIsTheStart(StartupKind kind) {
  return kind == StartupKind::kDesktopEntry || kind == StartupKind::kSystemdUnit;
}

class StartupPlaces {
 public:
  virtual ~StartupPlaces() = default;
  // False for a system that keeps its starts in the registry (Windows),
  // which the autorun scanner reads itself.
  virtual bool Available() const = 0;
  // The entries as the files hold them now, place by place in a fixed
  // order; an entry whose program cannot be found is left out. Files that
  // cannot be read hold nothing.
  virtual std::vector<StartupEntry> List() const = 0;
};

// ---- The system ----------------------------------------------------------

enum class SystemKind { kLocalHost, kOfflineWindows, kWinePrefix, kLiveWindows };
const char* SystemKindName(SystemKind kind);

struct UserProfile {
  std::string name;
  std::string profile_folder;  // the system's path
};

// A file the system is read from (a registry hive), and its state: "ok",
// "missing" or why it cannot be used.
struct SystemSource {
  std::string what;  // "SOFTWARE", "NTUSER.DAT of Ann", ...
  std::filesystem::path file;
  std::string state;
};

class InspectedSystem {
 public:
  virtual ~InspectedSystem() = default;
  virtual SystemKind Kind() const = 0;
  // A line for people: "Linux 6.1 (Debian GNU/Linux 12)", "Windows 10 ...".
  virtual std::string Description() const = 0;
  // The profiles on the system, and the one that plays the current user.
  virtual std::vector<UserProfile> Users() const = 0;
  virtual std::string CurrentUser() const = 0;
  // A per-user folder of any profile (its application data, desktop...),
  // as that user's settings give it; nullopt when the system has no such
  // folder for it.
  virtual std::optional<std::string> UserFolder(const UserProfile& user, KnownFolder folder) const = 0;
  // The files the system is read from, with their state (none for the local
  // host, which is asked directly).
  virtual std::vector<SystemSource> Sources() const { return {}; }

  virtual Registry& registry() = 0;
  virtual FileSystem& files() = 0;
  virtual Processes& processes() = 0;
  virtual Services& services() = 0;
  virtual WinsockCatalog& winsock() = 0;
  const Registry& registry() const { return const_cast<InspectedSystem*>(this)->registry(); }
  const FileSystem& files() const { return const_cast<InspectedSystem*>(this)->files(); }
  const Processes& processes() const { return const_cast<InspectedSystem*>(this)->processes(); }
  const Services& services() const { return const_cast<InspectedSystem*>(this)->services(); }
  const WinsockCatalog& winsock() const { return const_cast<InspectedSystem*>(this)->winsock(); }
  // Read only; none for a system whose starts are all in its registry.
  virtual const StartupPlaces& startup() const;
};

// The machine this program runs on.
std::unique_ptr<InspectedSystem> OpenLocalSystem();

}  // namespace kv::platform
