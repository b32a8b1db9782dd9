/*
 * Opens, creates, lists, reads and changes registry keys through function pointers looked up in
 * ntdll. A call on a root starts from a cached root handle, joins it with a counted name in an
 * OBJECT_ATTRIBUTES, and wraps the resulting handle in a NativeKey that closes it. The later reads
 * and writes go through that handle, so they can do only what the access mask given at opening
 * allows. The function table and the root handles are the shared state, built on first use and
 * unchanged afterwards.
 */
#include "platform/windows/native_registry.h"

#include <winternl.h>

#include <cstring>

#include "platform/windows/win32_text.h"

namespace kv::platform::win32 {
namespace {

// The two buffer statuses tell the reading loops to grow and ask again: overflow means the fixed
// part fitted but not the rest, too small means not even that.
constexpr NtStatus kBufferOverflow = static_cast<NtStatus>(0x80000005);
constexpr NtStatus kBufferTooSmall = static_cast<NtStatus>(0xC0000023);
// Also reported by Open and Create themselves when the root has no handle, so callers see one
// status for both cases.
constexpr NtStatus kNotFound = static_cast<NtStatus>(0xC0000034);  // STATUS_OBJECT_NAME_NOT_FOUND

// ntdll's registry calls, found once.
struct Ntdll {
  using OpenKeyFn = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
  using CreateKeyFn = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG, PULONG);
  using EnumerateFn = NtStatus(NTAPI*)(HANDLE, ULONG, int, PVOID, ULONG, PULONG);
  using QueryValueFn = NtStatus(NTAPI*)(HANDLE, PUNICODE_STRING, int, PVOID, ULONG, PULONG);
  using SetValueFn = NtStatus(NTAPI*)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG);
  using DeleteValueFn = NtStatus(NTAPI*)(HANDLE, PUNICODE_STRING);
  using DeleteKeyFn = NtStatus(NTAPI*)(HANDLE);
  using CloseFn = NtStatus(NTAPI*)(HANDLE);
  using ToDosErrorFn = ULONG(NTAPI*)(NtStatus);

  OpenKeyFn open_key;
  CreateKeyFn create_key;
  EnumerateFn enumerate_key, enumerate_value;
  QueryValueFn query_value;
  SetValueFn set_value;
  DeleteValueFn delete_value;
  DeleteKeyFn delete_key;
  CloseFn close;
  ToDosErrorFn to_dos_error;

  Ntdll() {
    // ntdll is mapped into every Windows process, so its handle is looked up without loading it
    // and needs no release. A name that is not exported leaves its pointer null, which is what the
    // tests of open_key, create_key and to_dos_error look for.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto find = [&](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(ntdll, name)); };
    open_key = reinterpret_cast<OpenKeyFn>(find("NtOpenKey"));
    create_key = reinterpret_cast<CreateKeyFn>(find("NtCreateKey"));
    enumerate_key = reinterpret_cast<EnumerateFn>(find("NtEnumerateKey"));
    enumerate_value = reinterpret_cast<EnumerateFn>(find("NtEnumerateValueKey"));
    query_value = reinterpret_cast<QueryValueFn>(find("NtQueryValueKey"));
    set_value = reinterpret_cast<SetValueFn>(find("NtSetValueKey"));
    delete_value = reinterpret_cast<DeleteValueFn>(find("NtDeleteValueKey"));
    delete_key = reinterpret_cast<DeleteKeyFn>(find("NtDeleteKey"));
    close = reinterpret_cast<CloseFn>(find("NtClose"));
    to_dos_error = reinterpret_cast<ToDosErrorFn>(find("RtlNtStatusToDosError"));
  }
};

const Ntdll& Nt() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const Ntdll nt;
  return nt;
}

// A counted string over `text` (its NULs included).
UNICODE_STRING Counted(const std::wstring& text) {
  UNICODE_STRING s;
  // The result borrows the text's storage, so the string must outlive each call that uses it and
  // must not be changed meanwhile. The cast is there only because Buffer is not const.
  s.Buffer = const_cast<wchar_t*>(text.data());
  // Length counts bytes, not characters: "Run" gives 6. The cap of 0xFFFE is the largest even
  // number a USHORT holds, so a longer text is cut at 32767 characters instead of wrapping round
  // to a small length.
  s.Length = static_cast<USHORT>(std::min<size_t>(text.size() * sizeof(wchar_t), 0xFFFE));
  s.MaximumLength = s.Length;
  return s;
}

// The handle each native root's paths are opened below: the machine's and
// the users' hives by their kernel names, the current user's hive as the
// system opens it for this account. Kept for the process's life.
HANDLE RootHandle(RegRoot root) {
  // The first call opens all three roots, whichever one was asked for. A root that fails to open
  // stays null for the rest of the process, as the initializer is not run again.
  static const HANDLE machine = [] {
    HANDLE h = nullptr;
    std::wstring name = L"\\Registry\\Machine";
    UNICODE_STRING s = Counted(name);
    OBJECT_ATTRIBUTES a;
    // The name is absolute in the kernel's namespace, so no parent directory handle is given.
    InitializeObjectAttributes(&a, &s, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return Nt().open_key && Nt().open_key(&h, KEY_READ, &a) == 0 ? h : nullptr;
  }();
  static const HANDLE users = [] {
    HANDLE h = nullptr;
    std::wstring name = L"\\Registry\\User";
    UNICODE_STRING s = Counted(name);
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &s, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return Nt().open_key && Nt().open_key(&h, KEY_READ, &a) == 0 ? h : nullptr;
  }();
  static const HANDLE current_user = [] {
    HKEY h = nullptr;
    return ::RegOpenCurrentUser(KEY_READ, &h) == ERROR_SUCCESS ? static_cast<HANDLE>(h) : nullptr;
  }();
  switch (root) {
    case RegRoot::kLocalMachine: return machine;
    case RegRoot::kUsers: return users;
    case RegRoot::kCurrentUser: return current_user;
    case RegRoot::kClassesRoot: return nullptr;
  }
  return nullptr;
}

// A path as the kernel takes it: no leading or doubled separators.
std::wstring CleanPath(const std::wstring& path) {
  std::wstring out;
  for (wchar_t c : path) {
    if (c == L'\\' && (out.empty() || out.back() == L'\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == L'\\') out.pop_back();
  return out;
}

}  // namespace

// False as well for a native root whose handle could not be opened.
bool HasNativeRoot(RegRoot root) { return root != RegRoot::kClassesRoot && RootHandle(root) != nullptr; }

DWORD NtStatusToWin32(NtStatus status) { return Nt().to_dos_error ? Nt().to_dos_error(status) : ERROR_GEN_FAILURE; }

std::string NtStatusText(NtStatus status) { return ErrorText(NtStatusToWin32(status)); }

NativeKey& NativeKey::operator=(NativeKey&& o) noexcept {
  if (this != &o) {
    // The key held until now is closed before the new one is taken over. Create relies on this to
    // drop each parent as it moves down. The self-assignment test keeps a key from closing its own
    // handle.
    if (handle_) Nt().close(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

NativeKey::~NativeKey() {
  // Null after a move or Release, so a handle that was passed on is not closed here.
  if (handle_) Nt().close(handle_);
}

NativeKey NativeKey::Open(RegRoot root, const std::wstring& path, ACCESS_MASK access, REGSAM view_flag,
                          NtStatus& status) {
  const HANDLE base = RootHandle(root);
  if (!base || !Nt().open_key) {
    status = kNotFound;
    return {};
  }
  // Kept in a named variable because the counted name points into it until the open call returns.
  const std::wstring clean = CleanPath(path);
  UNICODE_STRING name = Counted(clean);
  OBJECT_ATTRIBUTES a;
  InitializeObjectAttributes(&a, &name, OBJ_CASE_INSENSITIVE, base, nullptr);
  HANDLE h = nullptr;
  status = Nt().open_key(&h, access | view_flag, &a);
  return status == 0 ? NativeKey(h) : NativeKey();
}

NativeKey NativeKey::OpenChild(const std::wstring& child, ACCESS_MASK access, REGSAM view_flag,
                               NtStatus& status) const {
  // The child name is used as given, without CleanPath, so a name from SubKeyNames reaches the
  // kernel exactly as it was listed.
  UNICODE_STRING name = Counted(child);
  OBJECT_ATTRIBUTES a;
  InitializeObjectAttributes(&a, &name, OBJ_CASE_INSENSITIVE, handle_, nullptr);
  HANDLE h = nullptr;
  status = Nt().open_key(&h, access | view_flag, &a);
  return status == 0 ? NativeKey(h) : NativeKey();
}

NativeKey NativeKey::Create(RegRoot root, const std::wstring& path, ACCESS_MASK access, REGSAM view_flag,
                            NtStatus& status) {
  const HANDLE base = RootHandle(root);
  if (!base || !Nt().create_key) {
    status = kNotFound;
    return {};
  }
  // One level at a time: NtCreateKey makes only the last part of a path.
  NativeKey current;
  HANDLE parent = base;
  const std::wstring clean = CleanPath(path);
  size_t start = 0;
  for (;;) {
    const size_t cut = clean.find(L'\\', start);
    // With Software\Foo\Bar the rounds take Software, then Foo, then Bar; the last finds no
    // separator and takes the rest.
    const std::wstring part = clean.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start);
    UNICODE_STRING name = Counted(part);
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    const bool last = cut == std::wstring::npos;
    // Levels on the way ask only for what making the next one needs; the caller's access applies
    // to the last key alone. The view flag goes to each level so that the whole path is resolved
    // in the same view. A key that exists already is opened.
    status = Nt().create_key(&h, (last ? access : KEY_CREATE_SUB_KEY | KEY_QUERY_VALUE) | view_flag, &a, 0, nullptr,
                             REG_OPTION_NON_VOLATILE, &disposition);
    // Levels made before the failure stay in the registry; only the handle is closed.
    if (status != 0) return {};
    // The parent is closed here, after the child has been opened below it and no longer needs it.
    current = NativeKey(h);
    if (last) return current;
    parent = current.handle_;
    start = cut + 1;
  }
}

std::vector<std::wstring> NativeKey::SubKeyNames() const {
  std::vector<std::wstring> names;
  std::vector<uint8_t> buffer(1024);
  for (ULONG i = 0;;) {
    ULONG needed = 0;
    // KeyBasicInformation: LastWriteTime, TitleIndex, NameLength, Name.
    const NtStatus status = Nt().enumerate_key(handle_, i, 0, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    // The index is not advanced, so the same subkey is asked for again with the larger buffer.
    // Requiring needed to exceed the present size makes each retry grow the buffer.
    if ((status == kBufferOverflow || status == kBufferTooSmall) && needed > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    // The end of the list arrives as a nonzero status. Any other failure ends the loop the same
    // way, and the names found so far are returned.
    if (status != 0) break;
    ULONG length = 0;
    // The length sits after an 8-byte time and a 4-byte index, and the name follows at 16. It is
    // in bytes and the name has no terminator, hence the division and the explicit count.
    std::memcpy(&length, buffer.data() + 12, sizeof length);
    names.emplace_back(reinterpret_cast<const wchar_t*>(buffer.data() + 16), length / sizeof(wchar_t));
    ++i;
  }
  return names;
}

std::vector<std::wstring> NativeKey::ValueNames() const {
  std::vector<std::wstring> names;
  std::vector<uint8_t> buffer(1024);
  for (ULONG i = 0;;) {
    ULONG needed = 0;
    // KeyValueBasicInformation: TitleIndex, Type, NameLength, Name.
    const NtStatus status =
        Nt().enumerate_value(handle_, i, 0, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if ((status == kBufferOverflow || status == kBufferTooSmall) && needed > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    if (status != 0) break;
    ULONG length = 0;
    // No time field here, so the length is at 8 and the name at 12, four bytes earlier than for
    // subkeys.
    std::memcpy(&length, buffer.data() + 8, sizeof length);
    names.emplace_back(reinterpret_cast<const wchar_t*>(buffer.data() + 12), length / sizeof(wchar_t));
    ++i;
  }
  return names;
}

std::optional<std::pair<uint32_t, std::vector<uint8_t>>> NativeKey::Value(const std::wstring& name) const {
  UNICODE_STRING counted = Counted(name);
  std::vector<uint8_t> buffer(512);
  // The value can grow between two calls, so one resize may not be enough; four tries bound the
  // loop. A value of 600 bytes needs 612 with its 12-byte header, so the first try at 512 fails
  // and the second fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    // KeyValuePartialInformation: TitleIndex, Type, DataLength, Data.
    const NtStatus status =
        Nt().query_value(handle_, &counted, 2, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if ((status == kBufferOverflow || status == kBufferTooSmall) && needed > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    if (status != 0) return std::nullopt;
    ULONG type = 0, length = 0;
    std::memcpy(&type, buffer.data() + 4, sizeof type);
    std::memcpy(&length, buffer.data() + 8, sizeof length);
    // Keeps the copy below inside the buffer whatever length was reported.
    if (12 + static_cast<size_t>(length) > buffer.size()) return std::nullopt;
    return std::pair{static_cast<uint32_t>(type), std::vector<uint8_t>(buffer.begin() + 12, buffer.begin() + 12 + length)};
  }
  return std::nullopt;
}

NtStatus NativeKey::SetValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) const {
  UNICODE_STRING counted = Counted(name);
  // The bytes are stored as they are, so the terminator of a string value must already be in data.
  return Nt().set_value(handle_, &counted, 0, type, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size()));
}

NtStatus NativeKey::DeleteValue(const std::wstring& name) const {
  UNICODE_STRING counted = Counted(name);
  return Nt().delete_value(handle_, &counted);
}

// The handle stays owned and is still closed by the destructor.
NtStatus NativeKey::Delete() const { return Nt().delete_key(handle_); }

}  // namespace kv::platform::win32
