// The running Windows' facts, from the system's own calls.
#include "platform/host_info.h"

#include <windows.h>
// The headers below need windows.h first.
#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>
#include <wbemcli.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/windows/win32_text.h"
#include "platform/windows/wmi.h"

namespace kv::platform {

using win32::Narrow;

// Fills in the version first and then the product name, which falls back to one built from the
// version numbers when the registry has none to give.
HostSystem HostSystemFacts() {
  HostSystem s;
  s.name = "Windows";
  // RtlGetVersion tells the real version; GetVersionEx answers what the
  // program's manifest claims.
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get_version = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // RtlGetVersion needs the structure's size set beforehand; it returns 0 for success, and
  // otherwise the numbers keep their initial values.
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version && get_version(&info) == 0) {
    s.major = static_cast<int>(info.dwMajorVersion);
    s.minor = static_cast<int>(info.dwMinorVersion);
    s.build = static_cast<int>(info.dwBuildNumber);
  }
  // Version 10, 0 with build 19045 gives "10.0.19045" here and "Windows 10.0" as the fallback
  // product.
  s.release = std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.build);
  s.product = "Windows " + std::to_string(s.major) + "." + std::to_string(s.minor);
  // The product's own name, where the registry keeps it.
  wchar_t name[256];
  // The size is in bytes, not characters. RegGetValueW ends the string with a NUL, and fails when
  // the buffer is too small.
  DWORD size = sizeof name;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                     RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS)
    s.product = Narrow(name);
  return s;
}

std::string HostUserName() {
  wchar_t name[257];
  DWORD n = 257;
  // On success n counts the terminating NUL, so 1 means an empty name and n - 1 is the text's
  // length.
  if (!::GetUserNameW(name, &n) || n <= 1) return "Unknown";
  return Narrow({name, n - 1});
}

// Returns the user's SID in its "S-1-..." text form, read from the token of the current process,
// or "" when any step fails.
std::string HostUserId() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above has no buffer and serves only to learn the size. Should that stay 0, one byte
  // is still allocated and the second call decides.
  std::vector<uint8_t> buffer(size ? size : 1);
  std::string id;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      id = Narrow(text);
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return id;
}

std::string HostComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &n)) return "";
  // Unlike GetUserNameW, GetComputerNameW leaves the NUL out of the count, so n is used as it is.
  return Narrow({name, n});
}

std::string HostProcessorName() {
  wchar_t name[256];
  DWORD size = sizeof name;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS) {
    std::string text = Narrow(name);
    // Leading spaces are dropped. For a name of spaces alone the search gives npos, which erases
    // everything and leads to the fallback below.
    text.erase(0, text.find_first_not_of(' '));
    if (!text.empty()) return text;
  }
  return "Unknown processor";
}

uint64_t HostMemoryBytes() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the length is set first; a failure is reported as 0 bytes.
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::filesystem::path HostProgramFile() {
  // Room for the longest path Windows handles, about 32767 characters and a NUL. The string is
  // then cut to the length written, which is 0 on failure and gives an empty path.
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return std::filesystem::path(path);
}

namespace {

// Releases a COM interface when it goes.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // For calls that return an interface through an out parameter. Use it only while p is null: a
  // pointer already held would be overwritten without its Release.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// A BSTR freed when it goes.
struct Text {
  // Owned by this object. A temporary Text lives until the end of the full expression, so its b
  // stays valid for the whole call it is passed to.
  BSTR b;
  explicit Text(const std::wstring& text) : b(::SysAllocString(text.c_str())) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { ::SysFreeString(b); }
};

// One property of a WMI object as text ("" when it has none).
std::string PropertyText(IWbemClassObject* object, const std::wstring& name) {
  VARIANT value;
  ::VariantInit(&value);
  if (FAILED(object->Get(name.c_str(), 0, &value, nullptr, nullptr))) return "";
  std::string text;
  VARIANT as_text;
  ::VariantInit(&as_text);
  // Numbers and other types are converted to text here, so an integer property comes out as its
  // decimal digits. Null, empty and unconvertible values leave the text "".
  if (value.vt != VT_NULL && value.vt != VT_EMPTY && SUCCEEDED(::VariantChangeType(&as_text, &value, 0, VT_BSTR)) &&
      as_text.bstrVal)
    text = Narrow(as_text.bstrVal);
  ::VariantClear(&as_text);
  ::VariantClear(&value);
  return text;
}

}  // namespace

// Runs a WQL query in the given namespace and returns one map per row, holding each requested
// property. nullopt means the connection or the query could not be made; an empty list means that
// no rows were read.
std::optional<std::vector<std::map<std::string, std::string>>> WmiQuery(const std::string& space,
                                                                        const std::string& query,
                                                                        const std::vector<std::string>& properties) {
  // COM on this thread for the query (a thread COM already runs on keeps
  // its model; the call then still works).
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The work sits in a lambda so that its early returns still reach the cleanup below, and so that
  // the interfaces are released before COM is shut down on this thread.
  std::optional<std::vector<std::map<std::string, std::string>>> out;
  [&] {
    Com<IWbemLocator> locator;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator))))
      return;
    Com<IWbemServices> services;
    if (FAILED(locator->ConnectServer(Text(win32::Wide(space)).b, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                      &services)))
      return;
    ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    Com<IEnumWbemClassObject> rows;
    if (FAILED(services->ExecQuery(Text(L"WQL").b, Text(win32::Wide(query)).b,
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows)))
      return;
    std::vector<std::map<std::string, std::string>> found;
    for (;;) {
      // A fresh holder per row, so each object is released before the next one is fetched.
      Com<IWbemClassObject> row;
      ULONG got = 0;
      if (FAILED(rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &row, &got)) || got == 0) break;
      auto& values = found.emplace_back();
      for (const std::string& name : properties) values[name] = PropertyText(row.p, win32::Wide(name));
    }
    out = std::move(found);
  }();
  // Only a successful CoInitializeEx, S_FALSE included, must be balanced. When the thread already
  // has another model the call fails and there is nothing to undo.
  if (SUCCEEDED(init)) ::CoUninitialize();
  return out;
}

// `kind` is the WMI class to read and goes into the query as it stands. nullopt, when the query
// failed, is kept apart from an empty list, when no product is registered.
std::optional<std::vector<SecurityProduct>> HostSecurityProducts(const std::string& kind) {
  const auto rows = WmiQuery("ROOT\\SecurityCenter2", "SELECT * FROM " + kind, {"displayName", "productState"});
  if (!rows) return std::nullopt;
  std::vector<SecurityProduct> products;
  for (const auto& row : *rows) {
    // productState: bit 0x1000 set while the product is on.
    const unsigned long state = std::strtoul(row.at("productState").c_str(), nullptr, 10);
    // For example 397568 is 0x61100, which has the bit and counts as on, while 393472 is 0x60100
    // and counts as off. A missing state reads as 0, so off.
    products.push_back({row.at("displayName"), (state & 0x1000) != 0});
  }
  return products;
}

}  // namespace kv::platform
