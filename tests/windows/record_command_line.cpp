// Stands in for kvclean.exe or kvscan.exe in the context-menu tests: writes
// its own command line (UTF-8) to the file %KV_RECORD_FILE% and ends; with
// %KV_HOLD% set it then waits (a minute) to be ended.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t target[32768];
  if (!::GetEnvironmentVariableW(L"KV_RECORD_FILE", target, 32768)) return 2;
  const wchar_t* line = ::GetCommandLineW();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
  // Written under another name and renamed: the test never sees half a line.
  const std::wstring temp = std::wstring(target) + L".part";
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!::MoveFileExW(temp.c_str(), target, MOVEFILE_REPLACE_EXISTING)) return 4;
  if (::GetEnvironmentVariableW(L"KV_HOLD", nullptr, 0)) ::Sleep(60000);
  return 0;
}
