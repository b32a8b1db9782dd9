// What is the same on every system.
#include "platform/host_info.h"

#include <cstdio>

namespace kv::platform {

std::string HostSystemDescription() {
  const HostSystem s = HostSystemFacts();
  const char* edition = sizeof(void*) == 8 ? "64-bit Edition" : "32-bit Edition";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s (Version %d.%d, Build %d, %s)", s.product.c_str(), s.major, s.minor, s.build,
                edition);
  return buf;
}

}  // namespace kv::platform
