/*
 * Keeps the argument pointers as a null-terminated array and installs one handler for SIGINT and
 * SIGTERM.
 */
#include "platform/console.h"

#include <signal.h>

namespace kv::platform {

ConsoleArguments::ConsoleArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) pointers_.push_back(argv[i]);
  pointers_.push_back(nullptr);
}

void OnInterruptRequest(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Slow calls such as read() resume after the handler instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace kv::platform
