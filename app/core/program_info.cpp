/*
 * Produces the version, host and duration texts: the host's come straight from the platform layer,
 * the other two are computed here.
 */
#include "app/core/program_info.h"

#include <fstream>

#include "platform/host_info.h"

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

std::string OperatingSystemDescription() { return platform::HostSystemDescription(); }

std::string GetUserNameText() { return platform::HostUserName(); }

std::string GetComputerNameText() { return platform::HostComputerName(); }

std::string DurationToText(int64_t seconds) {
  if (seconds <= 0) return "";
  static const std::pair<int64_t, const char*> kUnits[] = {
      {31536000, "year"}, {2678400, "month"}, {86400, "day"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string out;
  int written = 0;
  for (const auto& [size, word] : kUnits) {
    // 3725 seconds give 1 h, leaving 125, then 2 m, and the last 5 seconds are dropped. Units with
    // a zero count are not counted as written, so 3605 gives "1 h 5 s".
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
