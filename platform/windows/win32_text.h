// Text at the Windows API: UTF-16 there, UTF-8 inside the program.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "lib/str_utils.h"

namespace kv::platform::win32 {

inline std::wstring Wide(std::string_view utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::string Narrow(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's message for a Windows error code, without the final period
// and line end, followed by " (code:N)".
std::string ErrorText(DWORD code);

// Turns on a privilege ("SeDebugPrivilege", ...) in the process token;
// false when the account does not hold it.
bool EnablePrivilege(const wchar_t* name);

}  // namespace kv::platform::win32
