// The console program's side of the system: its arguments as UTF-8, its
// output as bytes, and the user's request to stop (Ctrl+C).
#pragma once

#include <string>
#include <vector>

namespace kv::platform {

// The program's arguments as UTF-8 text. On Windows they come from the wide
// command line (main's argv holds the ANSI code page, which cannot spell
// every name), and standard output and error are set to pass bytes as they
// are (UTF-8, no CR LF translation); on Linux argv is taken as it is.
class ConsoleArguments {
 public:
  ConsoleArguments(int argc, char** argv);
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Calls `handler` on Ctrl+C (SIGINT), SIGTERM, Ctrl+Break and a closing
// console. The handler runs in signal context on Linux and on a thread of
// its own on Windows: it may only set flags and write with write().
void OnInterruptRequest(void (*handler)(int));

}  // namespace kv::platform
