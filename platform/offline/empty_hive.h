// A registry hive with nothing but its root key, in the file format Windows
// writes ("regf": a 4 KiB base block, then one 4 KiB bin holding the root key
// and its security cell). hivex opens such a file and grows it with its
// write calls; it cannot make one itself, and tests, key-tree saves and the
// quarantine need new hives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::platform {

// The bytes of an empty hive whose root key is named `root_name` (ASCII, at
// most 255 characters).
std::vector<uint8_t> EmptyHive(const std::string& root_name = "ROOT");

}  // namespace kv::platform
