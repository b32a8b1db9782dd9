/*
 * Rebuilds the program's arguments from the UTF-16 command line, sets up the console's output, and
 * passes console control events to one process-wide handler.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// The headers below need windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "platform/windows/win32_text.h"

namespace kv::platform {

ConsoleArguments::ConsoleArguments(int argc, char** argv) {
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) texts_.push_back(win32::Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i]);
  }
  // Pointers are taken only once texts_ is complete, since a growing vector may move its strings.
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {
void (*g_handler)(int) = nullptr;

// Windows calls this on a thread of its own; TRUE keeps the default handler from ending the
// process.
BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_handler) g_handler(0);
  return TRUE;
}
}  // namespace

void OnInterruptRequest(void (*handler)(int)) {
  g_handler = handler;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace kv::platform
