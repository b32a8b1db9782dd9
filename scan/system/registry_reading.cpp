/*
 * Turns registry values into UTF-8 text by two routes: raw bytes whatever the type, or a declared
 * string decoded by the platform.
 */
#include "scan/system/registry_reading.h"

#include "lib/str_utils.h"

namespace kv::system_scan {

std::string RawText(const platform::RegValue& v) {
  std::u16string text;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    // Low byte first: 41 00 gives "A". The loop's bound drops an odd last byte instead of reading
    // past the data.
    const char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return Utf16ToUtf8(text);
}

bool IsText(const platform::RegValue& v) {
  return v.type == platform::RegType::kString || v.type == platform::RegType::kExpandString;
}

std::optional<std::string> ReadString(const platform::Registry& reg, platform::RegRoot root, const std::string& key,
                                      const std::string& name, platform::RegView view) {
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), view);
  if (!k) return std::nullopt;
  const auto v = k->Value(name);
  if (!v || !IsText(*v)) return std::nullopt;
  return platform::RegValueText(*v);
}

}  // namespace kv::system_scan
