// The running Windows this program is on: the registry, files, processes,
// services and the Winsock catalog through the Windows API.
#include <windows.h>
// The headers below need windows.h first.
#include <winsock2.h>
#include <ws2spi.h>
#include <shlobj.h>
#include <objidl.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/guid.h"
#include "lib/os_path.h"
#include "lib/registry_root_names.h"
#include "lib/str_utils.h"
#include "platform/host_info.h"
#include "platform/inspected_system.h"
#include "platform/windows/native_registry.h"
#include "platform/windows/win32_text.h"

namespace kv::platform {
namespace win32 {

// Turns a Win32 error code into one line for messages, with the number kept at the end so that a
// localized text can still be looked up. Code 5 on an English system becomes "Access is denied
// (code:5)".
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the argument, hence the cast of &text and the LocalFree below. IGNORE_INSERTS is
  // needed because no insert arguments are passed: a message holding %1 would otherwise look for
  // them.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) ::LocalFree(text);
  // System messages end in a full stop and a line break, which would split the line once the code
  // is appended. "Access is denied.\r\n" loses three characters here.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L'.' ||
                              message.back() == L' '))
    message.pop_back();
  // Reached when the system has no text for the code (n is 0 and text stays null) or when trimming
  // left nothing.
  if (message.empty()) message = L"Windows error";
  return Narrow(message) + " (code:" + std::to_string(code) + ")";
}

// Switches on a privilege the account already holds; it cannot grant one. The change is to the
// process token, so it covers the whole program and stays on afterwards, since nothing here
// reverts it. False means the token could not be opened, the name is unknown or the privilege is
// not held.
bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The order matters: the lookup fills in the Luid that the adjustment uses, and the last error
  // must be read straight after AdjustTokenPrivileges, which returns TRUE even when it assigned
  // nothing. CloseHandle comes later so that it cannot disturb that error.
  bool ok = ::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
            ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
            ::GetLastError() == ERROR_SUCCESS;  // ERROR_NOT_ALL_ASSIGNED: not held
  ::CloseHandle(token);
  return ok;
}

}  // namespace win32

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Wide;

// Failure result for Win32 codes; NativeFail is its counterpart for NT status values. The two
// number spaces differ, so a status must not be passed here without conversion.
Result Fail(const std::string& what, DWORD code) { return Result::Fail(what + ": " + ErrorText(code)); }

// ---- Registry ------------------------------------------------------------

HKEY RootKey(RegRoot root) {
  switch (root) {
    case RegRoot::kClassesRoot: return HKEY_CLASSES_ROOT;
    case RegRoot::kCurrentUser: return HKEY_CURRENT_USER;
    case RegRoot::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case RegRoot::kUsers: return HKEY_USERS;
  }
  // A value outside the four cases above falls back to the machine root.
  return HKEY_LOCAL_MACHINE;
}

// The name is for messages. The lookup casts the enum to its number, so the order of RegRoot and
// the shared name table must stay in step; a number without a name shows as "?".
const char* RootName(RegRoot root) {
  const char* name = RegistryRootNameOf(static_cast<uint32_t>(root));
  return name ? name : "?";
}

// The flag to be combined with the access rights when a key is opened. The default view adds
// nothing, which leaves the choice to Windows according to the bitness of the process.
REGSAM ViewFlag(RegView view) {
  switch (view) {
    case RegView::k32: return KEY_WOW64_32KEY;
    case RegView::k64: return KEY_WOW64_64KEY;
    case RegView::kDefault: return 0;
  }
  return 0;
}

std::string KeyName(RegRoot root, const std::string& path) { return std::string(RootName(root)) + "\\" + path; }

// An open key, closed when it goes.
struct KeyHandle {
  HKEY h = nullptr;
  KeyHandle() = default;
  explicit KeyHandle(HKEY key) : h(key) {}
  // Leaves the source null so that one object closes the handle. Declaring this constructor also
  // rules out copying, which would close the same handle twice.
  KeyHandle(KeyHandle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  KeyHandle& operator=(KeyHandle&&) = delete;
  ~KeyHandle() {
    if (h) ::RegCloseKey(h);
  }
};

// An open key read through the Win32 calls, used where Native() says no: below HKEY_CLASSES_ROOT
// or in an explicit 32-bit or 64-bit view. It owns its handle, so the key stays open as long as
// the object lives.
class LiveKey final : public RegistryKey {
 public:
  explicit LiveKey(KeyHandle key) : key_(std::move(key)) {}

  std::vector<std::string> SubKeyNames() const override {
    std::vector<std::string> names;
    // A key name has at most 255 characters, plus the closing NUL.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      // Set again for each index, because the call overwrites it with the length of the name just
      // read; a short name would otherwise shrink the room offered to the next one.
      DWORD length = 256;
      const LSTATUS status = ::RegEnumKeyExW(key_.h, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_MORE_DATA) continue;  // longer than a key name may be: passed over
      if (status != ERROR_SUCCESS) break;
      names.push_back(Narrow({name, length}));
    }
    return names;
  }

  // Sizes one buffer for the longest name the key reports, then walks the values by index. A key
  // that cannot be queried gives an empty list, the same answer as a key without values.
  std::vector<std::string> ValueNames() const override {
    std::vector<std::string> names;
    DWORD longest = 0;
    if (::RegQueryInfoKeyW(key_.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest, nullptr,
                           nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    // The reported length leaves out the closing NUL, which the enumeration call needs room for.
    std::wstring name(longest + 1, L'\0');
    for (DWORD i = 0;; ++i) {
      DWORD length = static_cast<DWORD>(name.size());
      const LSTATUS status =
          ::RegEnumValueW(key_.h, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_MORE_DATA) {  // a value added meanwhile
        name.resize(name.size() * 2 + 256);
        // Cancels the loop's ++i so that the same index is read again with the larger buffer. At
        // index 0 the unsigned counter wraps round and the increment brings it back to 0. A buffer
        // of 11 characters grows to 278.
        --i;
        continue;
      }
      if (status != ERROR_SUCCESS) break;
      // Built from the returned length, since the buffer is larger than most names and still holds
      // the tail of earlier ones.
      names.push_back(Narrow({name.data(), length}));
    }
    return names;
  }

  // Asks for the size first and then for the data. Another program may change the value between
  // the two calls, so a value that grew is tried again, up to four times in all. A missing value,
  // a refused read and a value that keeps growing all give nullopt.
  std::optional<RegValue> Value(const std::string& name) const override {
    const std::wstring wide = Wide(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0, size = 0;
      if (::RegQueryValueExW(key_.h, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
      RegValue value;
      value.name = name;
      value.type = static_cast<RegType>(type);
      value.data.resize(size);
      const LSTATUS status = ::RegQueryValueExW(key_.h, wide.c_str(), nullptr, &type, value.data.data(), &size);
      if (status == ERROR_MORE_DATA) continue;  // grew between the two calls
      if (status != ERROR_SUCCESS) return std::nullopt;
      // The value may also have shrunk or changed type since the size was asked, so both are taken
      // from the second call, the one that delivered the bytes.
      value.data.resize(size);
      value.type = static_cast<RegType>(type);
      return value;
    }
    return std::nullopt;
  }

 private:
  KeyHandle key_;
};

// A key of a native root: its subkeys and values by their counted names.
class NativeLiveKey final : public RegistryKey {
 public:
  explicit NativeLiveKey(win32::NativeKey key) : key_(std::move(key)) {}
  std::vector<std::string> SubKeyNames() const override { return Texts(key_.SubKeyNames()); }
  std::vector<std::string> ValueNames() const override { return Texts(key_.ValueNames()); }
  // The result carries the name as the caller wrote it, not as the registry stores it, just as
  // LiveKey does.
  std::optional<RegValue> Value(const std::string& name) const override {
    auto stored = key_.Value(Wide(name));
    if (!stored) return std::nullopt;
    return RegValue{name, static_cast<RegType>(stored->first), std::move(stored->second)};
  }

 private:
  static std::vector<std::string> Texts(const std::vector<std::wstring>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(Narrow(n));
    return out;
  }
  win32::NativeKey key_;
};

Result NativeFail(const std::string& what, win32::NtStatus status) {
  return Result::Fail(what + ": " + win32::NtStatusText(status));
}

// Deletes `key` (opened with DELETE and KEY_ENUMERATE_SUB_KEYS) with every
// key below it, deepest first.
win32::NtStatus DeleteNativeTree(const win32::NativeKey& key, REGSAM view_flag) {
  // The names are fetched once, before the first child is deleted. The system refuses to delete a
  // key that still has subkeys, so for A\B\C the order is C, B, A.
  for (const std::wstring& child : key.SubKeyNames()) {
    win32::NtStatus status = 0;
    const auto sub = key.OpenChild(child, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, view_flag, status);
    if (!sub) return status;
    // The first failure ends the whole deletion. Children removed before it stay removed, so a
    // failed call can leave a partly emptied tree.
    if ((status = DeleteNativeTree(sub, view_flag)) != 0) return status;
  }
  return key.Delete();
}

// NtQueryKey's KeyNameInformation: the key's kernel name
// ("\REGISTRY\MACHINE\SOFTWARE\WOW6432Node\...").
std::optional<std::wstring> KernelKeyName(HKEY key) {
  using NtQueryKeyFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  // ntdll.dll is loaded in every Windows process, so its module handle can be had without loading
  // it. The static keeps the address after the first call.
  static const auto query = reinterpret_cast<NtQueryKeyFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryKey")));
  if (!query) return std::nullopt;
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(key, 3 /* KeyNameInformation */, buffer.data(), static_cast<ULONG>(buffer.size()),
                              &needed);
    // The second condition makes sure that a retry has a larger buffer, so the loop cannot repeat
    // with the same size. Any other non-zero status gives nullopt.
    if (status == static_cast<LONG>(0xC0000023) /* buffer too small */ && needed > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    if (status != 0) return std::nullopt;
    ULONG length = 0;
    // The answer is a byte count followed by the characters, with no closing NUL. For
    // \REGISTRY\MACHINE the count is 34, which makes 17 characters.
    std::memcpy(&length, buffer.data(), sizeof length);
    return std::wstring(reinterpret_cast<const wchar_t*>(buffer.data() + sizeof(ULONG)), length / sizeof(wchar_t));
  }
}

// A hive file loaded as a key of its own: privately (RegLoadAppKey) where
// the system gives a usable key that way, else below HKEY_USERS under a
// fresh name (RegLoadKey; needs the backup and restore privileges), taken
// away again when done.
struct LoadedHive {
  HKEY key = nullptr;
  DWORD status = ERROR_SUCCESS;
  // Also tells the destructor what to undo: empty means the private load was used and there is
  // nothing to unload.
  std::wstring mount;  // the HKEY_USERS subkey, when loaded there

  explicit LoadedHive(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(file, ec);
    // The error_code overload does not throw; if no absolute path can be made, the path is used as
    // it was given.
    const std::wstring name = (ec ? file : full).native();
    // The query that follows tests the key: a load that reports success but gives a key that
    // cannot be queried counts as failed, and the second way is tried.
    LSTATUS s = ::RegLoadAppKeyW(name.c_str(), &key, KEY_READ, 0, 0);
    if (s == ERROR_SUCCESS && ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      return;
    if (key) ::RegCloseKey(key);
    key = nullptr;
    // The new GUID keeps the name from meeting an existing subkey of HKEY_USERS, including one
    // from another load running at the same time. The name is set before the load, so the
    // destructor tries to unload even when a later step fails.
    mount = L"KelvoSweeper-" + Wide(NewGuid().ToString());
    s = ::RegLoadKeyW(HKEY_USERS, mount.c_str(), name.c_str());
    if (s == ERROR_SUCCESS) s = ::RegOpenKeyExW(HKEY_USERS, mount.c_str(), 0, KEY_READ, &key);
    // From here on a null key and a status other than ERROR_SUCCESS go together. The status is
    // that of the second way; the error of the private load is not kept.
    if (s != ERROR_SUCCESS) {
      key = nullptr;
      status = static_cast<DWORD>(s);
    }
  }
  ~LoadedHive() {
    // The key must be closed before the unload, because a hive with an open handle cannot be
    // unloaded.
    if (key) ::RegCloseKey(key);
    if (!mount.empty()) ::RegUnLoadKeyW(HKEY_USERS, mount.c_str());
  }
  // A copy would close the key and unload the hive a second time.
  LoadedHive(const LoadedHive&) = delete;
  LoadedHive& operator=(const LoadedHive&) = delete;
};

// Whether a key is reached through the native calls: below a native root,
// in the system's own view. (The 32-bit and 64-bit views are Win32's
// redirection, which the native calls do not do everywhere: Wine's do not.)
bool Native(RegRoot root, RegView view) { return view == RegView::kDefault && win32::HasNativeRoot(root); }

// `path` opened for the Win32 calls that take a key (RegSaveKeyEx,
// RegCopyTree, NtQueryKey): natively below a native root, so that a name
// holding a NUL reaches its own key and never a visible one cut short;
// through Win32 below HKEY_CLASSES_ROOT. `create` makes it when missing.
// Empty, with `error` set, when it cannot be opened.
KeyHandle OpenForCall(RegRoot root, const std::string& path, REGSAM access, RegView view, bool create, DWORD& error) {
  if (Native(root, view)) {
    win32::NtStatus status = 0;
    auto native = create ? win32::NativeKey::Create(root, Wide(path), access, ViewFlag(view), status)
                         : win32::NativeKey::Open(root, Wide(path), access, ViewFlag(view), status);
    // Read before Release, which hands the raw handle over to the KeyHandle; after that the native
    // object no longer owns it.
    error = native ? ERROR_SUCCESS : win32::NtStatusToWin32(status);
    return KeyHandle(static_cast<HKEY>(native.Release()));
  }
  HKEY key = nullptr;
  const LSTATUS status =
      create ? ::RegCreateKeyExW(RootKey(root), Wide(path).c_str(), 0, nullptr, 0, access | ViewFlag(view), nullptr,
                                 &key, nullptr)
             : ::RegOpenKeyExW(RootKey(root), Wide(path).c_str(), 0, access | ViewFlag(view), &key);
  error = static_cast<DWORD>(status);
  return KeyHandle(status == ERROR_SUCCESS ? key : nullptr);
}

// Registry access by two routes. In the default view of a root that has a native name, the native
// calls are used; otherwise Win32 is. Every operation must choose through Native() so that a key
// is read, written and deleted by the same route. Paths go through RegistryKeyPath before they are
// opened or shown in a message.
class LiveRegistry final : public Registry {
 public:
  bool Available() const override { return true; }

  // Opens for reading and never creates. A null result does not tell a missing key from a refused
  // one. The route taken here decides which of the two key classes the caller gets.
  std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path, RegView view) const override {
    if (Native(root, view)) {
      win32::NtStatus status = 0;
      auto key = win32::NativeKey::Open(root, Wide(RegistryKeyPath(path)), KEY_READ, ViewFlag(view), status);
      if (!key) return nullptr;
      return std::make_unique<NativeLiveKey>(std::move(key));
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExW(RootKey(root), Wide(RegistryKeyPath(path)).c_str(), 0, KEY_READ | ViewFlag(view), &key) !=
        ERROR_SUCCESS)
      return nullptr;
    return std::make_unique<LiveKey>(KeyHandle(key));
  }

  // Creates the key when it is missing, so writing a value to a new path needs no earlier step. If
  // the write then fails, the created key stays. A message about the key names the key alone; one
  // about the value has the value's name added.
  Result SetValue(RegRoot root, const std::string& path, const RegValue& value, RegView view) override {
    HKEY key = nullptr;
    const std::string name = KeyName(root, RegistryKeyPath(path));
    if (Native(root, view)) {
      win32::NtStatus status = 0;
      const auto native = win32::NativeKey::Create(root, Wide(RegistryKeyPath(path)), KEY_SET_VALUE, ViewFlag(view), status);
      if (!native) return NativeFail(name, status);
      status = native.SetValue(Wide(value.name), static_cast<uint32_t>(value.type), value.data);
      return status == 0 ? Result::Ok() : NativeFail(name + "\\" + value.name, status);
    }
    LSTATUS status = ::RegCreateKeyExW(RootKey(root), Wide(RegistryKeyPath(path)).c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE | ViewFlag(view), nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return Fail(name, static_cast<DWORD>(status));
    // Takes the handle over so that both returns below close it.
    KeyHandle owned(key);
    status = ::RegSetValueExW(key, Wide(value.name).c_str(), 0, static_cast<DWORD>(value.type),
                              value.data.data(), static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return Fail(name + "\\" + value.name, static_cast<DWORD>(status));
    return Result::Ok();
  }

  // Opens the key without creating it, unlike SetValue, so a missing key is reported as a failure
  // and leaves no empty key behind. A missing value is a failure too.
  Result DeleteValue(RegRoot root, const std::string& path, const std::string& value_name,
                     RegView view) override {
    HKEY key = nullptr;
    const std::string name = KeyName(root, RegistryKeyPath(path));
    if (Native(root, view)) {
      win32::NtStatus native_status = 0;
      const auto native =
          win32::NativeKey::Open(root, Wide(RegistryKeyPath(path)), KEY_SET_VALUE, ViewFlag(view), native_status);
      if (!native) return NativeFail(name, native_status);
      native_status = native.DeleteValue(Wide(value_name));
      return native_status == 0 ? Result::Ok() : NativeFail(name + "\\" + value_name, native_status);
    }
    LSTATUS status = ::RegOpenKeyExW(RootKey(root), Wide(RegistryKeyPath(path)).c_str(), 0,
                                     KEY_SET_VALUE | ViewFlag(view), &key);
    if (status != ERROR_SUCCESS) return Fail(name, static_cast<DWORD>(status));
    KeyHandle owned(key);
    status = ::RegDeleteValueW(key, Wide(value_name).c_str());
    if (status != ERROR_SUCCESS) return Fail(name + "\\" + value_name, static_cast<DWORD>(status));
    return Result::Ok();
  }

  Result DeleteKeyTree(RegRoot root, const std::string& path, RegView view) override {
    const std::string key_path = RegistryKeyPath(path);
    const std::string name = KeyName(root, key_path);
    // The Win32 route deletes a key by name from its parent, so the path is split at the last
    // backslash: Software\Foo\Bar gives Software\Foo and Bar. A path without a backslash has the
    // root itself as parent.
    const size_t cut = key_path.rfind('\\');
    const std::string parent = cut == std::string::npos ? "" : key_path.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? key_path : key_path.substr(cut + 1);
    // True for an empty path and for one that ends in a backslash. This check must stay ahead of
    // both routes: with an empty path they would be working on the root itself.
    if (leaf.empty()) return Result::Fail(name + ": not a key that can be deleted");
    if (Native(root, view)) {
      win32::NtStatus status = 0;
      // The native route opens the key itself rather than its parent, with the rights that
      // DeleteNativeTree asks for on every child as well.
      const auto native = win32::NativeKey::Open(root, Wide(key_path), DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
                                                 ViewFlag(view), status);
      if (!native) return NativeFail(name, status);
      status = DeleteNativeTree(native, ViewFlag(view));
      return status == 0 ? Result::Ok() : NativeFail(name, status);
    }
    HKEY parent_key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(RootKey(root), Wide(parent).c_str(), 0,
                                     KEY_READ | KEY_WRITE | DELETE | ViewFlag(view), &parent_key);
    if (status != ERROR_SUCCESS) return Fail(name, static_cast<DWORD>(status));
    KeyHandle owned(parent_key);
    status = ::RegDeleteTreeW(parent_key, Wide(leaf).c_str());
    if (status != ERROR_SUCCESS) return Fail(name, static_cast<DWORD>(status));
    // RegDeleteTree empties the key; the key itself goes with RegDeleteKeyEx
    // in the same view (it is already gone where RegDeleteTree removed it).
    status = ::RegDeleteKeyExW(parent_key, Wide(leaf).c_str(), ViewFlag(view), 0);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return Fail(name, static_cast<DWORD>(status));
    return Result::Ok();
  }

  // Writes the key with everything below it to a hive file. An existing target is replaced only
  // after the new file is complete, so a failed save leaves the earlier one as it was.
  Result SaveKeyTree(RegRoot root, const std::string& path, const std::filesystem::path& hive_file,
                     RegView view) override {
    const std::string name = KeyName(root, RegistryKeyPath(path));
    // RegSaveKeyEx needs this privilege. The result is not checked here because without it the
    // save itself fails and gives the reason.
    win32::EnablePrivilege(SE_BACKUP_NAME);
    DWORD error = 0;
    const KeyHandle owned = OpenForCall(root, RegistryKeyPath(path), KEY_READ, view, false, error);
    if (!owned.h) return Fail(name, error);
    const HKEY key = owned.h;
    LSTATUS status = ERROR_SUCCESS;
    // RegSaveKey will not write over a file: it writes a fresh temporary one,
    // which then replaces the target in one step.
    std::filesystem::path tmp = hive_file;
    // Appended to the full name, so a.hiv becomes a.hiv.tmp in the same folder. Being on the same
    // volume matters: the move below is not allowed to copy, so it would fail across volumes. A
    // file left under that name is deleted first, since the save refuses an existing one.
    tmp += L".tmp";
    ::DeleteFileW(tmp.c_str());
    status = ::RegSaveKeyExW(key, tmp.c_str(), nullptr, REG_LATEST_FORMAT);
    if (status != ERROR_SUCCESS) {
      ::DeleteFileW(tmp.c_str());
      return Fail(name + " -> " + PathUtf8(hive_file), static_cast<DWORD>(status));
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only when the move has reached the disk.
    if (!::MoveFileExW(tmp.c_str(), hive_file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Kept before the clean-up, whose own call may overwrite the last error.
      const DWORD code = ::GetLastError();
      ::DeleteFileW(tmp.c_str());
      return Fail(PathUtf8(hive_file), code);
    }
    return Result::Ok();
  }

  Result RestoreKeyTree(RegRoot root, const std::string& path, const std::filesystem::path& hive_file,
                        RegView view) override {
    // The hive is loaded as a key of its own and copied over the key's
    // content: the same result as RegRestoreKey(REG_FORCE_RESTORE), and a
    // file that does not load leaves the key untouched. (Wine's
    // RegRestoreKey does nothing and answers success; this way works on
    // Wine as on Windows.)
    const std::string name = KeyName(root, RegistryKeyPath(path));
    // Both must be on before LoadedHive is built, as its fallback through RegLoadKey needs them. A
    // refusal shows up there as a failed load.
    win32::EnablePrivilege(SE_RESTORE_NAME);
    win32::EnablePrivilege(SE_BACKUP_NAME);
    LoadedHive saved(hive_file);
    if (!saved.key) return Fail(PathUtf8(hive_file) + ": not a loadable hive", saved.status);
    DWORD error = 0;
    // The key is created when missing, so a key that was deleted as a whole can be brought back.
    const KeyHandle owned = OpenForCall(root, RegistryKeyPath(path), KEY_ALL_ACCESS, view, true, error);
    if (!owned.h) return Fail(name, error);
    const HKEY key = owned.h;
    // The old content is gone after this line. The steps that can be tried beforehand, loading the
    // hive and opening the key with full access, therefore come first.
    LSTATUS status = ::RegDeleteTreeW(key, nullptr);  // the key's values and subkeys; the key stays
    if (status != ERROR_SUCCESS) return Fail(name, static_cast<DWORD>(status));
    // The loaded hive must stay mounted until the copy is done; it goes when saved leaves its
    // scope at the end of the method.
    status = ::RegCopyTreeW(saved.key, nullptr, key);
    if (status != ERROR_SUCCESS) return Fail(PathUtf8(hive_file) + " -> " + name, static_cast<DWORD>(status));
    return Result::Ok();
  }

  // Answers where a key really lives below its root, after redirection and links.
  // HKEY_LOCAL_MACHINE with SOFTWARE\X in the 32-bit view may come back as SOFTWARE\WOW6432Node\X.
  // A key that cannot be opened gives nullopt; one whose kernel name is unknown or lies below none
  // of the bases gives the path that was asked for.
  std::optional<std::string> NativeKeyPath(RegRoot root, const std::string& path, RegView view) const override {
    DWORD error = 0;
    const KeyHandle owned = OpenForCall(root, RegistryKeyPath(path), KEY_QUERY_VALUE, view, false, error);
    if (!owned.h) return std::nullopt;
    const auto full = KernelKeyName(owned.h);
    if (!full) return RegistryKeyPath(path);
    // The kernel's name of each root: the user's own hive is named by the
    // account's security identifier, the classes by the machine's and the
    // user's class keys.
    // The account does not change while the program runs: its name is asked once.
    static const std::wstring user = L"\\REGISTRY\\USER\\" + Wide(HostUserId());
    std::vector<std::wstring> bases;
    switch (root) {
      case RegRoot::kLocalMachine: bases = {L"\\REGISTRY\\MACHINE"}; break;
      case RegRoot::kUsers: bases = {L"\\REGISTRY\\USER"}; break;
      case RegRoot::kCurrentUser: bases = {user}; break;
      case RegRoot::kClassesRoot: bases = {L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", user + L"_Classes"}; break;
    }
    // The bases are ASCII, so an ASCII-only comparison of the prefix suffices
    // and keeps byte positions.
    const std::string name = Narrow(*full);
    for (const std::wstring& base : bases) {
      const std::string prefix = LowerAscii(Narrow(base));
      // The prefix must end at a backslash or at the end of the name. Without that test the user's
      // own hive would also match its neighbour whose name goes on with _Classes, and a key linked
      // there would get a mangled path. Such a key falls through to the path as given.
      if (name.size() >= prefix.size() && LowerAscii(name.substr(0, prefix.size())) == prefix &&
          (name.size() == prefix.size() || name[prefix.size()] == '\\'))
        return name.substr(std::min(prefix.size() + 1, name.size()));
    }
    return RegistryKeyPath(path);
  }
};

// ---- Files ----------------------------------------------------------------

std::optional<std::string> KnownFolderPath(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) {
    if (path) ::CoTaskMemFree(path);
    return std::nullopt;
  }
  std::string text = Narrow(path);
  ::CoTaskMemFree(path);
  return text;
}

std::optional<std::string> TempFolder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  // On success n leaves out the closing NUL and is at most MAX_PATH + 1; a larger n is the size
  // the call would have needed, and the buffer holds no path.
  if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
  std::wstring text(buffer, n);
  if (text.size() > 3 && text.back() == L'\\') text.pop_back();
  return Narrow(text);
}

// Folders as the account running this program sees them. LiveWindows::UserFolder works out those
// of other accounts itself and comes here for the rest.
std::optional<std::string> FolderOf(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProfile: return KnownFolderPath(FOLDERID_Profile);
    case KnownFolder::kAppData: return KnownFolderPath(FOLDERID_RoamingAppData);
    case KnownFolder::kLocalAppData: return KnownFolderPath(FOLDERID_LocalAppData);
    case KnownFolder::kCommonAppData: return KnownFolderPath(FOLDERID_ProgramData);
    case KnownFolder::kDesktop: return KnownFolderPath(FOLDERID_Desktop);
    case KnownFolder::kDocuments: return KnownFolderPath(FOLDERID_Documents);
    case KnownFolder::kStartMenu: return KnownFolderPath(FOLDERID_StartMenu);
    case KnownFolder::kStartup: return KnownFolderPath(FOLDERID_Startup);
    case KnownFolder::kCommonStartup: return KnownFolderPath(FOLDERID_CommonStartup);
    case KnownFolder::kProgramFiles: return KnownFolderPath(FOLDERID_ProgramFiles);
    case KnownFolder::kProgramFilesX86: return KnownFolderPath(FOLDERID_ProgramFilesX86);
    case KnownFolder::kCommonFiles: return KnownFolderPath(FOLDERID_ProgramFilesCommon);
    case KnownFolder::kWindows: return KnownFolderPath(FOLDERID_Windows);
    case KnownFolder::kSystem: return KnownFolderPath(FOLDERID_System);
    case KnownFolder::kTemp: return TempFolder();
    case KnownFolder::kPrograms: return KnownFolderPath(FOLDERID_Programs);
    case KnownFolder::kFavorites: return KnownFolderPath(FOLDERID_Favorites);
    case KnownFolder::kLocalLow: return KnownFolderPath(FOLDERID_LocalAppDataLow);
  }
  return std::nullopt;
}

// The "\\?\" form of a path, for the calls that take one.
std::wstring Extended(const std::string& path) {
  std::wstring text = Wide(path);
  // Windows does not tidy a path that starts with \\?\, so forward slashes would be taken as part
  // of a name. C:/Users/a becomes \\?\C:\Users\a.
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  // Network paths, paths that already have a prefix and paths without a drive letter are returned
  // without it.
  if (text.rfind(L"\\\\", 0) == 0 || text.size() < 3 || text[1] != L':') return text;
  return L"\\\\?\\" + text;
}

class LiveFiles final : public FileSystem {
 public:
  std::optional<std::string> Folder(KnownFolder folder) const override { return FolderOf(folder); }

  std::optional<std::string> Environment(const std::string& name) const override {
    const std::wstring wide = Wide(name);
    // Asked without a buffer, the call returns the size with the closing NUL. A variable set to
    // nothing gives 1 and comes back as an empty string; 0 means it cannot be read, usually
    // because it is not set.
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    // The second call returns the length without the NUL: for abc, n is 4 and got is 3.
    value.resize(got);
    return Narrow(value);
  }

  std::string ExpandEnvironment(const std::string& text) const override {
    const std::wstring wide = Wide(text);
    const DWORD n = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (n == 0) return text;
    std::wstring out(n, L'\0');
    const DWORD got = ::ExpandEnvironmentStringsW(wide.c_str(), out.data(), n);
    // A result larger than the buffer means the text grew between the calls. The caller then gets
    // its own text back, as with the other failures, so the answer is usable but may still hold
    // %NAME% parts.
    if (got == 0 || got > n) return text;
    // Unlike GetEnvironmentVariable, this call counts the closing NUL in its result.
    out.resize(got - 1);
    return Narrow(out);
  }

  std::optional<std::filesystem::path> HostPath(const std::string& path) const override {
    if (path.empty()) return std::nullopt;
    return Utf8Path(path);
  }

  // The file's streams through NtQueryInformationFile(FileStreamInformation),
  // the call FindFirstStreamW is made of: each stream but the unnamed one,
  // as ":name:$DATA".
  std::vector<std::string> AlternateStreams(const std::string& path) const override {
    using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, PVOID, ULONG, int);
    static const auto query = reinterpret_cast<NtQueryInformationFileFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    std::vector<std::string> streams;
    if (!query) return streams;
    // No access rights are asked for, which is enough to query the streams and works on files
    // whose content may not be read. FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
    HANDLE file = ::CreateFileW(Extended(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return streams;
    std::vector<uint8_t> buffer(64 * 1024);
    IO_STATUS_BLOCK io{};
    LONG status = 0;
    // The buffer grows fourfold from 64 KiB through 256 KiB, 1 MiB and 4 MiB to 16 MiB and then
    // stops. A list that does not fit even there leaves the overflow status set and is answered
    // with an empty one.
    while ((status = query(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), 22 /* FileStreamInformation */)) ==
               static_cast<LONG>(0x80000005) /* overflow */ &&
           buffer.size() < (16u << 20))
      buffer.resize(buffer.size() * 4);
    ::CloseHandle(file);
    if (status != 0) return streams;
    // FILE_STREAM_INFORMATION: NextEntryOffset, StreamNameLength (bytes),
    // StreamSize, StreamAllocationSize, then the name.
    size_t at = 0;
    for (;;) {
      // The fixed part of an entry is 4 + 4 + 8 + 8 = 24 bytes. Both bounds checks come before the
      // bytes they cover are used, so a wrong offset or length ends the walk instead of reading
      // past the buffer.
      if (at + 24 > buffer.size()) break;
      ULONG next = 0, length = 0;
      std::memcpy(&next, buffer.data() + at, 4);
      std::memcpy(&length, buffer.data() + at + 4, 4);
      if (at + 24 + length > buffer.size()) break;
      const std::wstring name(reinterpret_cast<const wchar_t*>(buffer.data() + at + 24), length / sizeof(wchar_t));
      // ::$DATA is the unnamed stream, the file's ordinary content. A 44-byte entry such as
      // :Zone.Identifier:$DATA gives 22 characters and is kept.
      if (!name.empty() && name != L"::$DATA") streams.push_back(Narrow(name));
      if (next == 0) break;
      // The offset counts from the current entry, not from the start of the buffer.
      at += next;
    }
    return streams;
  }

  // Deletes one file or one empty folder; RemoveDirectory refuses a folder with content, so
  // whatever is inside has to be deleted first. A path that does not exist is a failure.
  Result DeleteNow(const std::string& path) override {
    const std::wstring name = Extended(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(path, ::GetLastError());
    // A read-only file refuses deletion; the mark goes first.
    if (attributes & FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesW(name.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!(folder ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str()))) {
      // Saved before the read-only mark is put back, since that call may change the last error.
      // After a failed deletion the file has its old attributes again.
      const DWORD code = ::GetLastError();
      if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(name.c_str(), attributes);
      return Fail(path, code);
    }
    return Result::Ok();
  }

  // Marks a file or folder for deletion; it goes when the last handle to it is closed. Success
  // therefore does not mean that the path is free yet: while another program has the file open, it
  // still exists. Opening for DELETE also fails if another program holds the file without sharing
  // deletion.
  Result DeleteOnClose(const std::string& path) override {
    HANDLE file = ::CreateFileW(Extended(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(path, ::GetLastError());
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool ok = ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    // Read before CloseHandle can change it; the value counts only when the call above failed.
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    return ok ? Result::Ok() : Fail(path, code);
  }

  // A move with no target and this flag puts a deletion on the list Windows works through early at
  // the next start. Success means that the entry was recorded, and recording it takes
  // administrator rights.
  Result DeleteAtNextStart(const std::string& path) override {
    if (!::MoveFileExW(Extended(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
      return Fail(path, ::GetLastError());
    return Result::Ok();
  }

  // The shell's own reading of the link (IShellLinkW through IPersistFile);
  // the project's parser where the shell cannot.
  std::string ShortcutTarget(const std::string& path) const override {
    // Fails when the thread already runs COM in another mode, and COM is usable all the same, so
    // the work goes on. Only a successful call, which includes the one saying COM was already set
    // up, is balanced by CoUninitialize at the end.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string target;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link)))) {
      IPersistFile* file = nullptr;
      if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        std::wstring buffer(32768, L'\0');
        // GetPath answers S_FALSE when the link has no file path, and SUCCEEDED would accept that;
        // hence the comparison with S_OK. The target then stays empty and the base class parses
        // the file.
        if (SUCCEEDED(file->Load(Wide(path).c_str(), STGM_READ)) &&
            link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, 0) == S_OK) {
          buffer.resize(std::wcslen(buffer.c_str()));
          target = Narrow(buffer);
        }
        file->Release();
      }
      link->Release();
    }
    if (SUCCEEDED(init)) ::CoUninitialize();
    return target.empty() ? FileSystem::ShortcutTarget(path) : target;
  }

  // Turns short 8.3 names into long ones. The lookup goes to the disk, so a path that does not
  // exist gives nullopt.
  std::optional<std::string> LongPathName(const std::string& path) const override {
    const std::wstring wide = Wide(path);
    const DWORD n = ::GetLongPathNameW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring out(n, L'\0');
    const DWORD got = ::GetLongPathNameW(wide.c_str(), out.data(), n);
    // The first call counted the closing NUL and a successful second one does not, so a good
    // answer is smaller than n. Anything else means the path changed in between.
    if (got == 0 || got >= n) return std::nullopt;
    out.resize(got);
    return Narrow(out);
  }
};

// ---- Processes --------------------------------------------------------------

struct Handle {
  HANDLE h = nullptr;
  // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE and OpenProcess as null.
  // Folding both into null lets one test serve either.
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

std::string ImagePathOf(HANDLE process) {
  std::wstring path(32768, L'\0');
  // Goes in as the room in characters and comes back as the length without the closing NUL.
  DWORD n = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &n)) return "";
  path.resize(n);
  return Narrow(path);
}

// The command line through NtQueryInformationProcess
// (ProcessCommandLineInformation, Windows 8.1 and later); "" when refused.
std::string CommandLineOf(HANDLE process) {
  using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return "";
  std::vector<uint8_t> buffer(4096);
  // A command line longer than the buffer makes the call report the size it needs, which the next
  // attempt uses. A failure that asks for no more room is final.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(process, 60, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      UNICODE_STRING text{};
      std::memcpy(&text, buffer.data(), sizeof text);
      if (!text.Buffer) return "";
      // The text lies in the same buffer, behind the UNICODE_STRING that points to it, so it must
      // be converted before the buffer goes. Length counts bytes, hence the division.
      return Narrow({text.Buffer, text.Length / sizeof(wchar_t)});
    }
    if (needed <= buffer.size()) return "";
    buffer.resize(needed);
  }
  return "";
}

// SystemProcessInformation: one record per process, each starting with the
// offset of the next. The fields read here sit at fixed offsets on x64:
// the image name (a UNICODE_STRING) at 56, the process id at 80 and its
// parent's at 88.
std::vector<ProcessInfo> NtProcessList() {
  using QueryFn = LONG(NTAPI*)(int, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<ProcessInfo> out;
  // The offsets used below hold for 64-bit layouts. A 32-bit build returns an empty list here,
  // which sends List to the Toolhelp snapshot.
  if (!query || sizeof(void*) != 8) return out;
  std::vector<uint8_t> buffer(256 * 1024);
  LONG status = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    status = query(5 /* SystemProcessInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != static_cast<LONG>(0xC0000004) /* length mismatch */) break;
    // Processes may start between two calls, so the new size leaves room beyond what was asked
    // for. From 256 KiB, a need of 300 KiB gives the larger of 364 and 512 KiB, so 512.
    buffer.resize(std::max<size_t>(needed + 64 * 1024, buffer.size() * 2));
  }
  if (status != 0) return out;
  for (size_t at = 0;;) {
    // The last field read is the parent id, 8 bytes at offset 88, so a record must have 96 bytes
    // left in the buffer.
    if (at + 96 > buffer.size()) break;
    const uint8_t* record = buffer.data() + at;
    ULONG next = 0;
    std::memcpy(&next, record, 4);
    UNICODE_STRING name{};
    // Copies the descriptor only; its Buffer points to characters elsewhere in the same buffer,
    // which is why the name is converted inside this loop.
    std::memcpy(&name, record + 56, sizeof name);
    uint64_t id = 0, parent = 0;
    std::memcpy(&id, record + 80, 8);
    std::memcpy(&parent, record + 88, 8);
    ProcessInfo info;
    info.id = static_cast<uint32_t>(id);
    info.parent_id = static_cast<uint32_t>(parent);
    // The idle process has no name; the kernel's own is "System".
    info.name = name.Buffer ? Narrow({name.Buffer, name.Length / sizeof(wchar_t)}) : (id == 0 ? "[System Process]" : "");
    out.push_back(std::move(info));
    if (next == 0) break;
    at += next;
  }
  return out;
}

class LiveProcesses final : public Processes {
 public:
  bool Available() const override { return true; }

  // The kernel's own process list (NtQuerySystemInformation), or Toolhelp's
  // snapshot where that is refused; each with its image and command line.
  std::vector<ProcessInfo> List() const override {
    std::vector<ProcessInfo> out = NtProcessList();
    if (out.empty()) {
      Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
      if (!snapshot) return out;
      PROCESSENTRY32W entry{};
      // Toolhelp checks this size and fails the first call when it is not set.
      entry.dwSize = sizeof entry;
      for (BOOL more = ::Process32FirstW(snapshot.h, &entry); more; more = ::Process32NextW(snapshot.h, &entry))
        out.push_back({entry.th32ProcessID, entry.th32ParentProcessID, Narrow(entry.szExeFile), "", ""});
    }
    for (ProcessInfo& info : out) {
      // Asks for the most modest right that still allows both queries. A process that refuses it
      // stays in the list with an empty image path and command line.
      Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.id));
      if (process) {
        info.image_path = ImagePathOf(process.h);
        info.command_line = CommandLineOf(process.h);
      }
    }
    return out;
  }

  // Paths of the modules loaded in a process. TH32CS_SNAPMODULE32 adds the 32-bit modules when a
  // 64-bit program looks at a 32-bit process. An empty list may also mean that the process has
  // ended or refuses access.
  std::vector<std::string> Modules(uint32_t process_id) const override {
    std::vector<std::string> out;
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, process_id));
    if (!snapshot) return out;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32FirstW(snapshot.h, &entry); more; more = ::Module32NextW(snapshot.h, &entry))
      out.push_back(Narrow(entry.szExePath));
    return out;
  }

  // Ends a process after checking that the id still belongs to the expected program, since Windows
  // reuses ids once a process is gone. An empty expected_image skips the check. An image path that
  // cannot be read counts as a mismatch, so the process is left running.
  Result Terminate(uint32_t process_id, const std::string& expected_image) override {
    const std::string what = "process " + std::to_string(process_id);
    Handle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 process_id));
    if (!process) return Fail(what, ::GetLastError());
    if (!expected_image.empty()) {
      // The handle pins the process: what it runs cannot change under us.
      const std::string image = ImagePathOf(process.h);
      if (LowerText(image) != LowerText(expected_image))
        return Result::Fail(what + " now runs " + (image.empty() ? "an unknown image" : image) + ", not " +
                            expected_image + "; left alone");
    }
    // TerminateProcess returns before the process is gone. The wait that follows gives it up to 5
    // seconds, so that its files are normally released when the caller goes on; it is what
    // SYNCHRONIZE was asked for. Running out of time is not reported as a failure.
    if (!::TerminateProcess(process.h, 1)) return Fail(what, ::GetLastError());
    ::WaitForSingleObject(process.h, 5000);
    return Result::Ok();
  }

  Result Start(const std::string& program, const std::string& parameters) override {
    // The quotes keep a path with spaces as the first argument of the new program: C:\Program
    // Files\a.exe with /s becomes "C:\Program Files\a.exe" /s. The parameters are added as they
    // are, so the caller must have quoted them.
    std::wstring command = L"\"" + Wide(program) + L"\"";
    if (!parameters.empty()) command += L" " + Wide(parameters);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started{};
    // The program is also passed by itself, so Windows does not have to find it in the command
    // line. CreateProcessW may write to the command line, which is why it gets the string's own
    // buffer. Nothing waits for the program; success means that it was started.
    if (!::CreateProcessW(Wide(program).c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &started))
      return Fail(program, ::GetLastError());
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return Result::Ok();
  }
};

// ---- Services ----------------------------------------------------------------

struct ServiceHandle {
  SC_HANDLE h;
  // The service manager reports failure as null, so no other invalid value needs handling here,
  // unlike in Handle.
  explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

class LiveServices final : public Services {
 public:
  bool Available() const override {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    return manager.h != nullptr;
  }

  // Lists services and drivers in any state. The first call has no room and is there to learn the
  // size; later calls go on from where the previous one stopped, by way of resume. Without access
  // to the service manager the list is empty.
  std::vector<ServiceInfo> List() const override {
    std::vector<ServiceInfo> out;
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_CONNECT));
    if (!manager.h) return out;
    std::vector<uint8_t> buffer;
    DWORD needed = 0, count = 0, resume = 0;
    for (;;) {
      const BOOL ok = ::EnumServicesStatusExW(manager.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                                              SERVICE_STATE_ALL, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              &needed, &count, &resume, nullptr);
      const auto* items = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      // The items and their strings lie in the buffer, so they are turned into ServiceInfo before
      // it is resized for the next round.
      for (DWORD i = 0; i < count; ++i) out.push_back(Describe(manager.h, items[i]));
      if (ok) break;
      if (::GetLastError() != ERROR_MORE_DATA) break;
      // needed is what remains to be read, not the total. At least 64 KiB is taken: a need of
      // 10,000 bytes gives 65,536.
      buffer.resize(std::max<size_t>(needed, 64 * 1024));
    }
    return out;
  }

  Result Stop(const std::string& name) override {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h) return Fail("service manager", ::GetLastError());
    ServiceHandle service(::OpenServiceW(manager.h, Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.h) return Fail(name, ::GetLastError());
    SERVICE_STATUS status{};
    if (!::ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
      const DWORD code = ::GetLastError();
      // A service that is not running is already in the state asked for, so this counts as
      // success. Success otherwise means that the service accepted the request; it may still be
      // stopping when the method returns.
      if (code != ERROR_SERVICE_NOT_ACTIVE) return Fail(name, code);
    }
    return Result::Ok();
  }

  // Changes the start type and leaves the rest of the configuration alone, which is what
  // SERVICE_NO_CHANGE and the null arguments say. A running service keeps running, so ending it
  // now takes Stop as well.
  Result Disable(const std::string& name) override {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h) return Fail("service manager", ::GetLastError());
    ServiceHandle service(::OpenServiceW(manager.h, Wide(name).c_str(), SERVICE_CHANGE_CONFIG));
    if (!service.h) return Fail(name, ::GetLastError());
    if (!::ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr))
      return Fail(name, ::GetLastError());
    return Result::Ok();
  }

 private:
  static ServiceInfo Describe(SC_HANDLE manager, const ENUM_SERVICE_STATUS_PROCESSW& item) {
    ServiceInfo info;
    info.name = Narrow(item.lpServiceName);
    info.display_name = Narrow(item.lpDisplayName ? item.lpDisplayName : L"");
    // Starting, stopping and paused services count as running too.
    info.running = item.ServiceStatusProcess.dwCurrentState != SERVICE_STOPPED;
    ServiceHandle service(::OpenServiceW(manager, item.lpServiceName, SERVICE_QUERY_CONFIG));
    // A service whose configuration may not be read is still listed, with its name and state; its
    // path and start type keep the defaults of ServiceInfo.
    if (!service.h) return info;
    DWORD needed = 0;
    ::QueryServiceConfigW(service.h, nullptr, 0, &needed);
    // The first query fails on purpose and reports the size, which covers the structure and the
    // strings stored behind it. One byte is the least, so that data() points to real memory when
    // no size came back.
    std::vector<uint8_t> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(service.h, config, static_cast<DWORD>(buffer.size()), &needed)) {
      info.image_path = Narrow(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
      // The start types run from 0 to 4, with 4 for disabled; min keeps a larger number from
      // becoming an enum value that does not exist.
      info.start = static_cast<ServiceStart>(std::min<DWORD>(config->dwStartType, 4));
    }
    return info;
  }
};

// ---- Winsock ---------------------------------------------------------------------

std::string GuidText(const GUID& g) {
  TGUID guid;
  guid.D1 = g.Data1;
  guid.D2 = g.Data2;
  guid.D3 = g.Data3;
  std::memcpy(guid.D4.data(), g.Data4, 8);
  return guid.ToString();
}

class LiveWinsock final : public WinsockCatalog {
 public:
  bool Available() const override { return true; }

  // One entry per catalogued protocol, so a provider that offers several appears several times
  // with the same id. A catalog that cannot be read gives an empty list.
  std::vector<WinsockProvider> List() const override {
    std::vector<WinsockProvider> out;
    std::vector<uint8_t> buffer(16 * 1024);
    int error = 0;
    int count = SOCKET_ERROR;
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD length = static_cast<DWORD>(buffer.size());
      count = ::WSCEnumProtocols(nullptr, reinterpret_cast<WSAPROTOCOL_INFOW*>(buffer.data()), &length, &error);
      if (count != SOCKET_ERROR || error != WSAENOBUFS) break;
      // After WSAENOBUFS, length holds the number of bytes needed. The catalog may grow again
      // before the next call, hence up to three attempts.
      buffer.resize(length);
    }
    if (count == SOCKET_ERROR) return out;
    const auto* items = reinterpret_cast<const WSAPROTOCOL_INFOW*>(buffer.data());
    for (int i = 0; i < count; ++i) {
      WinsockProvider provider;
      // A copy, because WSCGetProviderPath takes a pointer it could write through, while the items
      // are const.
      GUID id = items[i].ProviderId;
      provider.id = GuidText(id);
      provider.description = Narrow(items[i].szProtocol);
      wchar_t path[MAX_PATH * 2] = {};
      int path_length = MAX_PATH * 2;
      int path_error = 0;
      // The path is passed on as the catalog stores it and may hold parts such as %SystemRoot%; it
      // is not expanded here. If the call fails, the path stays empty.
      if (::WSCGetProviderPath(&id, path, &path_length, &path_error) == 0) provider.path = Narrow(path);
      out.push_back(std::move(provider));
    }
    return out;
  }

  Result Remove(const std::string& id) override {
    const auto parsed = TGUID::FromString(id);
    if (!parsed) return Result::Fail(id + ": not a provider id");
    // Reads the catalog afresh on each call, so the same test serves before and after the removal.
    auto listed = [&] {
      const auto providers = List();
      return std::any_of(providers.begin(), providers.end(),
                         [&](const WinsockProvider& p) { return SameTextAscii(p.id, id); });
    };
    if (!listed()) return Result::Fail(id + ": not in the Winsock catalog");
    GUID guid{};
    guid.Data1 = parsed->D1;
    guid.Data2 = parsed->D2;
    guid.Data3 = parsed->D3;
    std::memcpy(guid.Data4, parsed->D4.data(), 8);
    int error = 0;
    if (::WSCDeinstallProvider(&guid, &error) == SOCKET_ERROR) return Fail(id, static_cast<DWORD>(error));
    // Answered only by the catalog itself (Wine's call reports success and
    // removes nothing).
    if (listed()) return Result::Fail(id + ": still in the Winsock catalog after its removal");
    return Result::Ok();
  }
};

// ---- The system --------------------------------------------------------------------

class LiveWindows final : public InspectedSystem {
 public:
  // The inspected system is the running one, so building this object already changes the process:
  // the privilege stays on for whatever the program does afterwards.
  LiveWindows() {
    // Reading other programs' memory maps and ending their processes needs
    // the debug privilege where the account holds it; without it those
    // calls fail one by one and say so.
    win32::EnablePrivilege(SE_DEBUG_NAME);
  }

  SystemKind Kind() const override { return SystemKind::kLiveWindows; }

  std::string Description() const override {
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion gives the real version, whereas GetVersionEx answers according to the
    // program's manifest. The result reads like "Windows 10.0 (build 19045)", and plain "Windows"
    // when the call is not there or fails.
    static const auto get_version = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!get_version || get_version(&info) != 0) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
           " (build " + std::to_string(info.dwBuildNumber) + ")";
  }

  std::vector<UserProfile> Users() const override {
    std::vector<UserProfile> users;
    const auto list =
        registry_.OpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                          RegView::kDefault);
    if (!list) return users;
    for (const std::string& sid : list->SubKeyNames()) {
      // Only people's accounts ("S-1-5-21-..."), not the service accounts.
      if (sid.rfind("S-1-5-21-", 0) != 0) continue;
      const auto key = registry_.OpenKey(RegRoot::kLocalMachine,
                                         "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid, RegView::kDefault);
      const auto value = key ? key->Value("ProfileImagePath") : std::nullopt;
      if (!value) continue;
      UserProfile user;
      // The registry usually stores this path with a variable in it, such as %SystemDrive%, so it
      // is expanded before it is split or joined with other names.
      user.profile_folder = files_.ExpandEnvironment(RegValueText(*value));
      const size_t cut = user.profile_folder.find_last_of('\\');
      // The name is the last part of the profile folder, C:\Users\me giving me. It is what
      // UserFolder later compares with the account name.
      user.name = cut == std::string::npos ? user.profile_folder : user.profile_folder.substr(cut + 1);
      users.push_back(std::move(user));
    }
    const std::string current = CurrentUser();
    // Makes sure the account running the program is in the list when no profile folder bears its
    // name.
    if (std::none_of(users.begin(), users.end(), [&](const UserProfile& u) { return SameTextAscii(u.name, current); })) {
      if (const auto profile = FolderOf(KnownFolder::kProfile)) users.push_back({current, *profile});
    }
    return users;
  }

  std::string CurrentUser() const override {
    // An account name has at most 256 characters, plus the closing NUL. The count that comes back
    // includes the NUL, hence n - 1 below.
    wchar_t name[257];
    DWORD n = 257;
    if (!::GetUserNameW(name, &n) || n == 0) return "";
    return Narrow({name, n - 1});
  }

  // For the current account the shell is asked, which knows about moved folders. For others the
  // usual layout is assumed and nothing is looked up, so a folder that was moved is not found this
  // way and the result need not exist.
  std::optional<std::string> UserFolder(const UserProfile& user, KnownFolder folder) const override {
    if (SameTextAscii(user.name, CurrentUser())) return FolderOf(folder);
    // Another account's folders, where the defaults put them below its profile.
    const char* below = nullptr;
    switch (folder) {
      case KnownFolder::kProfile: return user.profile_folder;
      case KnownFolder::kAppData: below = "AppData\\Roaming"; break;
      case KnownFolder::kLocalAppData: below = "AppData\\Local"; break;
      case KnownFolder::kLocalLow: below = "AppData\\LocalLow"; break;
      case KnownFolder::kDesktop: below = "Desktop"; break;
      case KnownFolder::kDocuments: below = "Documents"; break;
      case KnownFolder::kFavorites: below = "Favorites"; break;
      case KnownFolder::kStartMenu: below = "AppData\\Roaming\\Microsoft\\Windows\\Start Menu"; break;
      case KnownFolder::kPrograms: below = "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"; break;
      case KnownFolder::kStartup:
        below = "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
        break;
      case KnownFolder::kTemp: below = "AppData\\Local\\Temp"; break;
      default: return FolderOf(folder);  // the machine's own folders
    }
    return user.profile_folder + "\\" + below;
  }

  // The references point to members, so they are valid only as long as the LiveWindows object;
  // callers must not keep them longer.
  Registry& registry() override { return registry_; }
  FileSystem& files() override { return files_; }
  Processes& processes() override { return processes_; }
  Services& services() override { return services_; }
  WinsockCatalog& winsock() override { return winsock_; }

 private:
  LiveRegistry registry_;
  LiveFiles files_;
  LiveProcesses processes_;
  LiveServices services_;
  LiveWinsock winsock_;
};

}  // namespace

// The caller owns the system returned. Building it also tries to enable the debug privilege for
// the process.
std::unique_ptr<InspectedSystem> OpenLocalSystem() { return std::make_unique<LiveWindows>(); }

}  // namespace kv::platform
