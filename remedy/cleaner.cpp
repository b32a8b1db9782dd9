/*
 * Removes files, folders, registry keys and values from the inspected system, writes values back,
 * and ends processes and services. A deletion in TCleaner runs inside a log frame, which announces
 * the item and then reports its outcome followed by the reasons. Files and folders are tried at
 * once; what stays is requested for the next system start, and the answer is still false. The
 * checked variants reopen the object recorded earlier and leave it alone when it differs. Key
 * deletions share one helper that limits the subkeys removed, and value writes turn TRegUtils'
 * exceptions into a logged false.
 */
#include "remedy/cleaner.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "lib/str_utils.h"
#include "remedy/quarantine_item.h"
#include "remedy/threats.h"

namespace kv {
namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegView;

namespace {

// Begin, then End with the final result however the primitive ends.
class LogFrame {
 public:
  LogFrame(ILogger& log, const std::string& item) : log_(log) { log_.BeginLogItem(item); }
  // Runs on each way out of a primitive, an exception included. Frames nest: a folder's item stays
  // open while the items of its entries begin and end inside it.
  ~LogFrame() {
    log_.EndLogItem(result_);
    for (const auto& m : after_) log_.LogMessage(m);
  }
  LogFrame(const LogFrame&) = delete;
  LogFrame& operator=(const LogFrame&) = delete;
  // Assigns, not compares: the result is kept for the destructor and handed back, so that a
  // primitive records and returns it in one statement.
  bool Done(bool result) { return result_ = result; }
  // Said after the item's outcome, so that it reads as the reason.
  void Explain(std::string message) { after_.push_back(std::move(message)); }

 private:
  ILogger& log_;
  // Stays false until Done is called, so a primitive left by an exception is reported as failed.
  bool result_ = false;
  std::vector<std::string> after_;
};

// At most this many subkeys of one key are deleted; a key that has more
// keeps the rest and is not deleted itself.
constexpr size_t kMaxSubKeys = 10001;

// Whether some key of the tree has more subkeys than are deleted.
bool HasOverfullKey(const platform::Registry& registry, RegRoot root, const std::string& key, RegView view, int depth) {
  auto k = registry.OpenKey(root, key, view);
  // A key that does not open counts as not overfull. The depth limit bounds the recursion: levels
  // more than 512 below the starting key are not looked at.
  if (!k || depth > 512) return false;
  const auto names = k->SubKeyNames();
  // 10001 names still pass; 10002 make the answer true, and the search stops at the first such
  // key.
  if (names.size() > kMaxSubKeys) return true;
  for (const auto& name : names)
    if (HasOverfullKey(registry, root, key + "\\" + name, view, depth + 1)) return true;
  return false;
}

}  // namespace

// ---- TRegUtils ----

void TRegUtils::WriteRegValue(platform::Registry& registry, RegRoot root, const std::string& key,
                              const std::string& name, const std::string& value, uint32_t access) {
  auto r = registry.SetValue(root, platform::RegistryKeyPath(key), platform::RegStringValue(name, value), ViewOfAccess(access));
  // The registry reports failure in its Result; it becomes an exception here, which GuardedWrite
  // catches for TCleaner's own writes.
  if (!r.ok) throw std::runtime_error(r.error);
}

void TRegUtils::WriteRegValue(platform::Registry& registry, RegRoot root, const std::string& key,
                              const std::string& name, int32_t value, uint32_t access) {
  // The cast keeps the bits of a negative number: -1 is written as 0xFFFFFFFF.
  auto r = registry.SetValue(root, platform::RegistryKeyPath(key), platform::RegDwordValue(name, static_cast<uint32_t>(value)),
                             ViewOfAccess(access));
  if (!r.ok) throw std::runtime_error(r.error);
}

bool TRegUtils::DeleteRegKey(platform::Registry& registry, RegRoot root, const std::string& key, uint32_t access) {
  return registry.DeleteKeyTree(root, platform::RegistryKeyPath(key), ViewOfAccess(access)).ok;
}

bool TRegUtils::DeleteRegValue(platform::Registry& registry, RegRoot root, const std::string& key,
                               const std::string& value, uint32_t access) {
  // A key that does not open is a failure here, whereas TCleaner::DeleteRegValue counts it as
  // nothing left to delete.
  if (!registry.OpenKey(root, platform::RegistryKeyPath(key), ViewOfAccess(access))) return false;
  return registry.DeleteValue(root, platform::RegistryKeyPath(key), value, ViewOfAccess(access)).ok;
}

// ---- TCleaner ----

TCleaner::TCleaner(platform::InspectedSystem& system, ILogger* logger) : system_(system) { SetLogger(logger); }

// Null is replaced by the silent logger, so logger_ can be used without a check. The answer may
// therefore be the cleaner's own silent logger, which must not be used after the cleaner is gone.
ILogger* TCleaner::SetLogger(ILogger* logger) {
  ILogger* const previous = logger_;
  logger_ = logger ? logger : &silent_;
  return previous;
}

bool TCleaner::CopyFile(const std::string& source, const std::string& dest, bool overwrite) {
  const auto from = system_.files().HostPath(source);
  const auto to = system_.files().HostPath(dest);
  // Both paths are translated before anything is copied. When neither exists on the system, the
  // message names the source.
  if (!from || !to) throw std::runtime_error((from ? dest : source) + ": not on this system");
  std::error_code ec;
  // Without overwrite, a destination that already exists makes the copy fail, and the next line
  // raises that.
  fs::copy_file(*from, *to, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  if (ec) throw std::runtime_error(source + " -> " + dest + ": " + ec.message());
  return true;
}

bool TCleaner::DeleteFile(const std::string& file, const std::optional<std::string>& log_message) {
  LogFrame frame(*logger_, log_message.value_or(file));
  const platform::Result now = system_.files().DeleteNow(file);
  if (now.ok) return frame.Done(true);
  frame.Explain(now.error);
  // Reached only after the immediate deletion failed. Its error is explained first, then whether
  // the request for the next start was accepted; neither changes the answer, which stays false.
  const platform::Result later = system_.files().DeleteAtNextStart(file);
  frame.Explain(later.ok ? file + ": will be deleted when the system starts next" : later.error);
  return frame.Done(false);
}

bool TCleaner::RemoveDirectory(const std::string& path, const std::optional<std::string>& log_message) {
  LogFrame frame(*logger_, log_message.value_or(path));
  const auto host = system_.files().HostPath(path);
  if (!host) {
    frame.Explain(path + ": not on this system");
    return frame.Done(false);
  }
  // Every entry below, parents before their children; walked backwards, so
  // that a folder comes after what it holds.
  const bool windows = system_.Kind() != platform::SystemKind::kLocalHost;
  const char delimiter = windows ? '\\' : '/';
  // Without its trailing delimiters the base can be joined to each entry with exactly one:
  // "C:\Temp\" becomes "C:\Temp", and the entry "a.txt" gives "C:\Temp\a.txt". A lone "/" is kept.
  std::string base = path;
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  std::vector<std::pair<std::string, bool>> entries;  // system path, is a folder
  std::error_code ec;
  // The whole listing is gathered before the first deletion, so the iterator never walks a tree
  // that is changing under it.
  for (auto it = fs::recursive_directory_iterator(*host, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string relative = fs::relative(it->path(), *host, ec).string();
    if (ec) break;
    if (windows) std::replace(relative.begin(), relative.end(), '/', '\\');
    entries.emplace_back(base + delimiter + relative, it->is_directory(ec) && !it->is_symlink(ec));
  }
  bool all = true;
  // An incomplete listing does not stop the work: the entries gathered so far are still removed,
  // but the answer can no longer be true.
  if (ec) {
    frame.Explain(path + ": cannot be listed whole: " + ec.message());
    all = false;
  }
  // The removal stands left of "&& all" so that it runs even after an earlier entry failed; the
  // other way round, one failure would skip the rest.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    all = (e->second ? RemoveDirectory(e->first) : DeleteFile(e->first)) && all;
  const platform::Result gone = system_.files().DeleteNow(path);
  if (!gone.ok) frame.Explain(gone.error);
  all = gone.ok && all;
  if (!all) {
    // The folder is requested after its entries have made their own requests, since a folder can
    // go only once it is empty.
    const platform::Result later = system_.files().DeleteAtNextStart(path);
    frame.Explain(later.ok ? path + ": will be deleted when the system starts next" : later.error);
  }
  return frame.Done(all);
}

// Tries the drive letters A to Z, skipping those without a root or whose root cannot be resolved.
// With a drive root at /mnt/win, /mnt/win/Users/a gives "Users/a" and is inside, while /mnt/other
// gives "../other" and is outside. The root itself gives "." and counts as inside.
bool InsideInspectedSystem(const platform::InspectedSystem& system, const fs::path& real_path) {
  if (system.Kind() != platform::SystemKind::kOfflineWindows && system.Kind() != platform::SystemKind::kWinePrefix)
    return true;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const auto root = system.files().HostPath(std::string(1, letter) + ":\\");
    if (!root) continue;
    std::error_code ec;
    // The checked path has its links resolved, so the root must be resolved too; otherwise a root
    // reached through a link would not match paths below it.
    const fs::path real_root = fs::canonical(*root, ec);
    if (ec) continue;
    const fs::path below = real_path.lexically_normal().lexically_relative(real_root);
    if (!below.empty() && *below.begin() != "..") return true;
  }
  return false;
}

namespace {

// The checked object, opened again; null (with the reason said) when it is
// not there any more as it was checked.
std::unique_ptr<HeldEntry> OpenChecked(const platform::InspectedSystem& system, const std::string& shown,
                                       const FileIdentity& checked, LogFrame& frame) {
  // The location is tested before anything is opened, so an object outside the system is refused
  // even if it has not changed.
  if (checked.known && !InsideInspectedSystem(system, checked.real_path)) {
    frame.Explain(shown + ": lives outside the inspected system (" + PathUtf8(checked.real_path) + ")");
    return nullptr;
  }
  std::string error;
  // An identity that is not known opens nothing and ends in the "changed" message, so it is never
  // removed. The comparison uses the identity of the opened object, not a second lookup by name.
  auto held = checked.known ? HeldEntry::Open(checked.real_path, checked.folder, error) : nullptr;
  if (held && checked.SameObject(held->Identity())) return held;
  frame.Explain(shown + ": changed since it was checked" + (error.empty() ? "" : " (" + error + ")"));
  return nullptr;
}

}  // namespace

bool TCleaner::DeleteCheckedFile(const std::string& file, const FileIdentity& checked) {
  LogFrame frame(*logger_, file);
  auto held = OpenChecked(system_, file, checked, frame);
  if (!held) {
    ++changes_;
    return frame.Done(false);
  }
  std::string error;
  if (held->Remove(error)) return frame.Done(true);
  frame.Explain(error);
  // A request for the next start goes by name. If the name no longer leads to the held object, the
  // request could remove whatever took its place, so none is made and the object is counted as
  // changed.
  if (!held->StillInPlace()) {
    ++changes_;
    return frame.Done(false);
  }
  const platform::Result later = system_.files().DeleteAtNextStart(file);
  frame.Explain(later.ok ? file + ": will be deleted when the system starts next" : later.error);
  return frame.Done(false);
}

bool TCleaner::RemoveCheckedDirectory(const std::string& path, const FileIdentity& checked) {
  LogFrame frame(*logger_, path);
  auto held = OpenChecked(system_, path, checked, frame);
  if (!held) {
    ++changes_;
    return frame.Done(false);
  }
  const bool windows = system_.Kind() != platform::SystemKind::kLocalHost;
  const char delimiter = windows ? '\\' : '/';
  std::string base = path;
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  // Called with the outcome for an entry: an empty error means it went. Each call opens and closes
  // a log frame of its own inside the folder's frame.
  bool all = held->RemoveContents([&](const std::string& relative, bool, const std::string& error) {
    std::string shown = relative;
    if (windows) std::replace(shown.begin(), shown.end(), '/', '\\');
    LogFrame entry(*logger_, base + delimiter + shown);
    if (!error.empty()) entry.Explain(error);
    entry.Done(error.empty());
  });
  std::string error;
  // The folder itself comes last and is tried even when some entries stayed; the error then
  // explains why it could not go.
  const bool gone = held->Remove(error);
  if (!gone) frame.Explain(error);
  all = gone && all;
  // As for files, the request by name is made only while that name still leads to the held folder.
  if (!all && held->StillInPlace()) {
    const platform::Result later = system_.files().DeleteAtNextStart(path);
    frame.Explain(later.ok ? path + ": will be deleted when the system starts next" : later.error);
  }
  return frame.Done(all);
}

bool TCleaner::DeleteKeyTree(RegView view, RegRoot root, const std::string& key) {
  auto& registry = system_.registry();
  if (!registry.OpenKey(root, key, view)) return false;
  // One deletion of the whole tree answers the same as key by key while no
  // key holds more subkeys than are deleted; an offline hive is then
  // written once instead of once per key.
  if (!HasOverfullKey(registry, root, key, view, 0)) return registry.DeleteKeyTree(root, key, view).ok;
  auto k = registry.OpenKey(root, key, view);
  auto names = k->SubKeyNames();
  // With 10005 subkeys the first 10001 are tried and at least 4 remain, so the key itself stays
  // and the answer is false.
  if (names.size() > kMaxSubKeys) names.resize(kMaxSubKeys);
  // The answers of the subkeys are dropped on purpose: what counts is whether any subkey is left,
  // which is read afresh below.
  for (const auto& name : names) DeleteKeyTree(view, root, key + "\\" + name);
  k = registry.OpenKey(root, key, view);
  if (k && !k->SubKeyNames().empty()) return false;  // the key still has subkeys: it stays
  return registry.DeleteKeyTree(root, key, view).ok;
}

bool TCleaner::DeleteRegKey(uint32_t access, RegRoot root, const std::string& key,
                            const std::optional<std::string>& log_message) {
  LogFrame frame(*logger_, log_message.value_or(RootKeyToString(root) + "\\" + key));
  const RegView view = ViewOfAccess(access);
  // HKEY_CLASSES_ROOT is a merged view of two Classes keys, so the deletion is aimed at one of
  // them. If the user's copy exists, only that one goes and the machine's is left for another
  // call.
  if (root == RegRoot::kClassesRoot) {
    // The user's own copy of a class goes first; the machine's otherwise.
    const std::string classes = "SOFTWARE\\Classes\\" + platform::RegistryKeyPath(key);
    if (system_.registry().OpenKey(RegRoot::kCurrentUser, classes, view))
      return frame.Done(DeleteKeyTree(view, RegRoot::kCurrentUser, classes));
    return frame.Done(DeleteKeyTree(view, RegRoot::kLocalMachine, classes));
  }
  // Guards whole branches: "SOFTWARE" is refused, "SOFTWARE\X" passes. Classes have returned
  // above, so a single-part class key such as ".abc" is not affected.
  if (key.find('\\') == std::string::npos) {
    frame.Explain(RootKeyToString(root) + "\\" + key + ": a key directly below a root is not deleted");
    return frame.Done(false);
  }
  return frame.Done(DeleteKeyTree(view, root, platform::RegistryKeyPath(key)));
}

bool TCleaner::DeleteRegValue(uint32_t access, RegRoot root, const std::string& key, const std::string& value,
                              const std::optional<std::string>& log_message) {
  LogFrame frame(*logger_, log_message.value_or(RootKeyToString(root) + "\\" + key + ":" + value));
  auto& registry = system_.registry();
  const RegView view = ViewOfAccess(access);
  if (!registry.OpenKey(root, platform::RegistryKeyPath(key), view)) return frame.Done(true);  // nothing left to delete
  const platform::Result r = registry.DeleteValue(root, platform::RegistryKeyPath(key), value, view);
  if (!r.ok) frame.Explain(r.error);
  return frame.Done(r.ok);
}

namespace {

// TRegUtils' write inside a guard: a failure is logged and answered false.
template <typename T>
bool GuardedWrite(ILogger& log, platform::Registry& registry, RegRoot root, const std::string& key,
                  const std::string& name, const T& value, uint32_t access) {
  // The type of the value picks the TRegUtils overload, text or 32-bit integer. The failure is
  // logged as a plain message, with no item begun or ended around it.
  try {
    TRegUtils::WriteRegValue(registry, root, key, name, value, access);
    return true;
  } catch (const std::exception& e) {
    log.LogMessage(e.what());
    return false;
  }
}

}  // namespace

bool TCleaner::WriteRegValue(RegRoot root, const std::string& key, const std::string& name, const std::string& value,
                             uint32_t access) {
  return GuardedWrite(*logger_, system_.registry(), root, key, name, value, access);
}

bool TCleaner::WriteRegValue(RegRoot root, const std::string& key, const std::string& name, int32_t value,
                             uint32_t access) {
  return GuardedWrite(*logger_, system_.registry(), root, key, name, value, access);
}

// The answer says nothing about success; a caller that needs to know must look at the process list
// again.
bool TCleaner::KillProcess(uint32_t pid, const std::string& image) {
  const platform::Result r = system_.processes().Terminate(pid, image);
  if (!r.ok) Logger().LogMessage(r.error);
  return true;
}

// Works on one listing, so processes started afterwards are not seen. The image path goes along
// with the id, so that the id alone does not decide which process is ended.
bool TCleaner::KillProcessByName(const std::string& file_name) {
  for (const auto& p : system_.processes().List())
    if (SameTextAscii(p.name, file_name)) KillProcess(p.id, p.image_path);  // logs a process that stays
  return true;
}

bool TCleaner::ShellExecute(const std::string& file, const std::string& parameters) {
  return system_.processes().Start(file, parameters).ok;
}

// Unlike DisableService, a failed stop is answered but its error text is not logged.
bool TCleaner::StopService(const std::string& name) {
  auto& services = system_.services();
  if (!services.Exists(name)) return true;  // already gone counts as stopped
  return services.Stop(name).ok;
}

bool TCleaner::DisableService(const std::string& name) {
  auto& services = system_.services();
  if (!services.Exists(name)) return true;
  const platform::Result r = services.Disable(name);
  if (!r.ok) Logger().LogMessage(r.error);
  return r.ok;
}

bool TCleaner::RemoveWinsockProvider(const std::string& id) { return system_.winsock().Remove(id).ok; }

}  // namespace kv
