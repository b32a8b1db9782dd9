// The running Windows' facts, from the system's own calls.
#include "platform/host_info.h"

#include <windows.h>
// The headers below need windows.h first.
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/win32_text.h"

namespace kv::platform {

using win32::Narrow;

HostSystem HostSystemFacts() {
  HostSystem s;
  s.name = "Windows";
  // RtlGetVersion tells the real version; GetVersionEx answers what the
  // program's manifest claims.
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get_version = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version && get_version(&info) == 0) {
    s.major = static_cast<int>(info.dwMajorVersion);
    s.minor = static_cast<int>(info.dwMinorVersion);
    s.build = static_cast<int>(info.dwBuildNumber);
  }
  s.release = std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.build);
  s.product = "Windows " + std::to_string(s.major) + "." + std::to_string(s.minor);
  // The product's own name, where the registry keeps it.
  wchar_t name[256];
  DWORD size = sizeof name;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                     RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS)
    s.product = Narrow(name);
  return s;
}

std::string HostSystemDescription() {
  const HostSystem s = HostSystemFacts();
  const char* edition = sizeof(void*) == 8 ? "64-bit Edition" : "32-bit Edition";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s (Version %d.%d, Build %d, %s)", s.product.c_str(), s.major, s.minor, s.build,
                edition);
  return buf;
}

std::string HostUserName() {
  wchar_t name[257];
  DWORD n = 257;
  if (!::GetUserNameW(name, &n) || n <= 1) return "Unknown";
  return Narrow({name, n - 1});
}

std::string HostUserId() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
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
  return Narrow({name, n});
}

std::string HostProcessorName() {
  wchar_t name[256];
  DWORD size = sizeof name;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS) {
    std::string text = Narrow(name);
    text.erase(0, text.find_first_not_of(' '));
    if (!text.empty()) return text;
  }
  return "Unknown processor";
}

uint64_t HostMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::filesystem::path HostProgramFile() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return std::filesystem::path(path);
}

}  // namespace kv::platform
