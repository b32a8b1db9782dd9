// The names of the registry's predefined roots, by the values of their
// handles (HKEY_CLASSES_ROOT is 0x80000000): the one table behind every
// root name the programs write or read (quarantine records, ignore-list
// entries, the live registry's messages). Constant; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/str_utils.h"

namespace kv {

struct RegistryRootName {
  uint32_t handle;         // the predefined handle's value
  const char* short_name;  // "HKLM"
  const char* name;        // "HKEY_LOCAL_MACHINE"
};

inline constexpr RegistryRootName kRegistryRootNames[] = {
    {0x80000000, "HKCR", "HKEY_CLASSES_ROOT"},     {0x80000001, "HKCU", "HKEY_CURRENT_USER"},
    {0x80000002, "HKLM", "HKEY_LOCAL_MACHINE"},    {0x80000003, "HKU", "HKEY_USERS"},
    {0x80000004, "HKPD", "HKEY_PERFORMANCE_DATA"}, {0x80000005, "HKCC", "HKEY_CURRENT_CONFIG"},
    {0x80000006, "HKDD", "HKEY_DYN_DATA"},
};

// The root's full name by its handle's value; nullptr for any other value.
constexpr const char* RegistryRootNameOf(uint32_t handle) {
  for (const auto& root : kRegistryRootNames)
    if (root.handle == handle) return root.name;
  return nullptr;
}

// The root's full name for its short or full name in any case of ASCII
// letters ("hklm", "Hkey_Local_Machine"); nullptr for anything else.
constexpr const char* RegistryRootFullName(std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
  };
  for (const auto& root : kRegistryRootNames)
    if (same(name, root.short_name) || same(name, root.name)) return root.name;
  return nullptr;
}

}  // namespace kv
