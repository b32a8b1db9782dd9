#include "lib/date_time.h"

#include <chrono>

namespace kv {

std::tm UtcFields(std::time_t when) {
  std::tm fields{};
#ifdef _WIN32
  if (::gmtime_s(&fields, &when) != 0) fields = {};
#else
  if (!::gmtime_r(&when, &fields)) fields = {};
#endif
  return fields;
}

std::tm LocalFields(std::time_t when) {
  std::tm fields{};
#ifdef _WIN32
  if (::localtime_s(&fields, &when) != 0) fields = {};
#else
  if (!::localtime_r(&when, &fields)) fields = {};
#endif
  return fields;
}

double LocalDateTime(std::time_t when) {
  std::tm local = LocalFields(when);
#ifdef _WIN32
  // The local wall-clock time read back as UTC, less the moment: the offset.
  const double offset = static_cast<double>(::_mkgmtime(&local) - when);
#else
  const double offset = static_cast<double>(local.tm_gmtoff);
#endif
  // The local wall-clock time, counted as if it were UTC.
  return kUnixEpochAsDateTime + (static_cast<double>(when) + offset) / 86400.0;
}

double NowLocalDateTime() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  return LocalDateTime(secs) + static_cast<double>(ms % 1000) / 86400000.0;
}

}  // namespace kv
