// What several registry-reading system scanners share: the two passes over
// the registry's views, the services' key, and how a value's text is read.
// Free functions and constants; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/inspected_system.h"
#include "remedy/threats.h"

namespace kv::system_scan {

inline constexpr uint32_t kAccess32 = kKeyWow64_32Key;
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// The two passes of the registry scanners: the system's own view, then the
// 32-bit one.
inline constexpr uint32_t kPasses[] = {0, kAccess32};

inline platform::RegView ViewOf(uint32_t access) { return ViewOfAccess(access); }

// A value's data as UTF-16 text up to its first zero character, whatever
// its type (as the native enumeration hands it over).
std::string RawText(const platform::RegValue& v);

// Whether a value holds text ("REG_SZ" or "REG_EXPAND_SZ").
bool IsText(const platform::RegValue& v);

// A string value, or nullopt when the key or value is missing or not text.
std::optional<std::string> ReadString(const platform::Registry& reg, platform::RegRoot root, const std::string& key,
                                      const std::string& name, platform::RegView view = platform::RegView::kDefault);

}  // namespace kv::system_scan
