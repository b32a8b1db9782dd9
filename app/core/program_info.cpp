#include "app/core/program_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#ifndef KV_VERSION
#define KV_VERSION "0.0.0"
#endif

namespace kv {

std::string GetVersionText() {
  // Four numbers, as a Windows version resource has them.
  std::string v = KV_VERSION;
  int dots = 0;
  for (char c : v) dots += c == '.';
  for (; dots < 3; ++dots) v += ".0";
  return v;
}

std::string OperatingSystemDescription() {
  std::string product = "Linux";
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      product = line.substr(12);
      if (product.size() >= 2 && (product.front() == '"' || product.front() == '\'') && product.back() == product.front())
        product = product.substr(1, product.size() - 2);
    }
  int major = 0, minor = 0, build = 0;
  utsname u{};
  if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
  const char* edition = sizeof(void*) == 8 ? "64-bit Edition" : "32-bit Edition";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s (Version %d.%d, Build %d, %s)", product.c_str(), major, minor, build, edition);
  return buf;
}

std::string GetUserNameText() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  return "Unknown";
}

std::string GetComputerNameText() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string DurationToText(int64_t seconds) {
  if (seconds <= 0) return "";
  static const std::pair<int64_t, const char*> kUnits[] = {
      {31536000, "year"}, {2678400, "month"}, {86400, "day"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string out;
  int written = 0;
  for (const auto& [size, word] : kUnits) {
    if (written == 2) break;
    const int64_t count = seconds / size;
    if (count == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(count) + " " + word;
    seconds -= count * size;
    ++written;
  }
  return out;
}

}  // namespace kv
