// Registry keys through ntdll's native calls (NtOpenKey, NtCreateKey,
// NtEnumerateKey, NtQueryValueKey, NtSetValueKey, NtDeleteValueKey,
// NtDeleteKey). Their names are counted strings: a key or value name may hold
// a NUL character, which the Win32 calls cannot spell (a way to hide a key
// from them and from the tools built on them). The roots are the machine's
// and the users' hives and the current user's; HKEY_CLASSES_ROOT is a merged
// view the kernel does not have.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

namespace kv::platform::win32 {

using NtStatus = LONG;

// Whether `root` is reached natively (not HKEY_CLASSES_ROOT).
bool HasNativeRoot(RegRoot root);
// The Win32 error a native status stands for, and its message.
DWORD NtStatusToWin32(NtStatus status);
std::string NtStatusText(NtStatus status);

class NativeKey {
 public:
  NativeKey() = default;
  NativeKey(NativeKey&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  NativeKey& operator=(NativeKey&& o) noexcept;
  NativeKey(const NativeKey&) = delete;
  NativeKey& operator=(const NativeKey&) = delete;
  ~NativeKey();

  // `path` below `root` (a native root), seen through `view_flag`
  // (KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0). `status` says why not.
  static NativeKey Open(RegRoot root, const std::wstring& path, ACCESS_MASK access, REGSAM view_flag,
                        NtStatus& status);
  // The same, made (with every missing key above it) when missing.
  static NativeKey Create(RegRoot root, const std::wstring& path, ACCESS_MASK access, REGSAM view_flag,
                          NtStatus& status);
  // A subkey of this key.
  NativeKey OpenChild(const std::wstring& name, ACCESS_MASK access, REGSAM view_flag, NtStatus& status) const;

  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }
  // Gives the handle up to the caller (who closes it, RegCloseKey will do).
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

  std::vector<std::wstring> SubKeyNames() const;
  std::vector<std::wstring> ValueNames() const;
  // The value's type and data as stored; nullopt when it is not there.
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> Value(const std::wstring& name) const;
  NtStatus SetValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) const;
  NtStatus DeleteValue(const std::wstring& name) const;
  // Deletes the key (opened with DELETE) once it has no subkeys.
  NtStatus Delete() const;

 private:
  explicit NativeKey(HANDLE handle) : handle_(handle) {}
  HANDLE handle_ = nullptr;
};

}  // namespace kv::platform::win32
