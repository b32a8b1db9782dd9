// TDateTime values: days since 1899-12-30 as a double, the fraction being
// the time of day. Only formats and the C interface carry them.
#pragma once

#include <ctime>

namespace kv {

// Days from 1899-12-30 to 1970-01-01.
inline constexpr double kUnixEpochAsDateTime = 25569.0;

// The calendar fields of a moment, in UTC and in the local time zone
// (gmtime_r and localtime_r, on every system). All zero when out of range.
std::tm UtcFields(std::time_t when);
std::tm LocalFields(std::time_t when);

// A moment as local date and time.
double LocalDateTime(std::time_t when);
// Now, local.
double NowLocalDateTime();

}  // namespace kv
