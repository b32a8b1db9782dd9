#include "lib/date_time.h"

#include <chrono>

namespace kv {

double LocalDateTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // The local wall-clock time, counted as if it were UTC.
  return kUnixEpochAsDateTime + (static_cast<double>(when) + static_cast<double>(local.tm_gmtoff)) / 86400.0;
}

double NowLocalDateTime() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  return LocalDateTime(secs) + static_cast<double>(ms % 1000) / 86400000.0;
}

}  // namespace kv
