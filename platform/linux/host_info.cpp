// The Linux host's facts: uname, /etc/os-release, the password database,
// /proc.
#include "platform/host_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kv::platform {

HostSystem HostSystemFacts() {
  HostSystem s;
  s.name = "Linux";
  utsname u{};
  if (::uname(&u) == 0) {
    s.name = u.sysname;
    s.release = u.release;
    // Reading stops at the first mismatch: "6.8.0-45-generic" gives 6, 8 and 0, while "6.1-rc3"
    // gives 6 and 1 and leaves build as it was.
    std::sscanf(u.release, "%d.%d.%d", &s.major, &s.minor, &s.build);
  }
  s.product = s.name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME="; one matching pair of quotes around the value is then
      // dropped.
      s.product = line.substr(12);
      if (s.product.size() >= 2 && (s.product.front() == '"' || s.product.front() == '\'') &&
          s.product.back() == s.product.front())
        s.product = s.product.substr(1, s.product.size() - 2);
    }
  return s;
}

std::string HostUserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // The call returns 0 with a null `found` when the user has no entry, so both are checked; an
  // entry too long for the buffer also ends in "Unknown".
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  return "Unknown";
}

std::string HostUserId() { return std::to_string(::getuid()); }

std::string HostComputerName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string HostProcessorName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(colon + 1);
        // For a value of blanks only, the search gives npos and erase empties the name, so the
        // loop goes on to the next processor's line.
        name.erase(0, name.find_first_not_of(' '));
        if (!name.empty()) return name;
      }
    }
  return "Unknown processor";
}

uint64_t HostMemoryBytes() {
  // sysconf gives -1 for a value it doesn't know; the result is then 0.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

std::filesystem::path HostProgramFile() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<std::vector<SecurityProduct>> HostSecurityProducts(const std::string&) { return std::nullopt; }

}  // namespace kv::platform
