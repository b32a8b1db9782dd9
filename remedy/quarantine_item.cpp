#include "remedy/quarantine_item.h"

#include "lib/date_time.h"

namespace kv {

using platform::RegRoot;

std::string RootKeyToString(RegRoot root) {
  switch (static_cast<uint32_t>(root)) {
    case 0x80000000: return "HKEY_CLASSES_ROOT";
    case 0x80000001: return "HKEY_CURRENT_USER";
    case 0x80000002: return "HKEY_LOCAL_MACHINE";
    case 0x80000003: return "HKEY_USERS";
    case 0x80000004: return "HKEY_PERFORMANCE_DATA";
    case 0x80000005: return "HKEY_CURRENT_CONFIG";
    case 0x80000006: return "HKEY_DYN_DATA";
    default: return "UNKNOWN";
  }
}

TQuarantineItem::TQuarantineItem(TThreatCategory category, std::string value, std::string vendor)
    : Category(category),
      Value(std::move(value)),
      Vendor(std::move(vendor)),
      DateTime(NowLocalDateTime()),
      ID(NewGuid()),
      ThreatCategory(category) {}

}  // namespace kv
