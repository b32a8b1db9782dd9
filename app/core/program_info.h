// Facts about the program and the machine that logs, reports and requests
// carry: the version text, the operating system's one-line description,
// the user and computer names, and durations as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// "a.b.c.d" of this build.
std::string GetVersionText();
// The operating system in one line, in the form
// "<product> (Version <major>.<minor>, Build <build>, 64-bit Edition)";
// on Linux the product is the distribution's PRETTY_NAME and the version
// the kernel's.
std::string OperatingSystemDescription();
// The logon user's name ("Unknown" when it cannot be told).
std::string GetUserNameText();
// The computer's name ("" when it cannot be told).
std::string GetComputerNameText();
// Seconds as "1 h 2 m": the two largest non-zero units of year (365 days),
// month (31 days), day, h, m and s, without plurals; "" for 0.
std::string DurationToText(int64_t seconds);

}  // namespace kv
