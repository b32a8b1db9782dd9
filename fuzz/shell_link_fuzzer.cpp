// Fuzz target for the shell-link (.lnk) target resolution.
#include <cstddef>
#include <cstdint>

#include "lib/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target = kv::ShellLinkTarget({data, size});
  if (target.size() > kv::kMaxLinkPath) __builtin_trap();
  return 0;
}
