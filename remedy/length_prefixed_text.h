// Texts as the program's own files store them: a signed 32-bit little-endian
// count of bytes, then that many bytes of UTF-16LE, no terminator. Linux
// names that are not UTF-8 travel as lone surrogates and come back intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/str_utils.h"

namespace kv {

inline void PutLengthPrefixedText(std::vector<uint8_t>& out, const std::string& text) {
  const std::u16string units = PathToUtf16(text);
  const auto bytes = static_cast<uint32_t>(units.size() * 2);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
  for (char16_t c : units) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// Reads one text at `pos` and moves past it; false (and `pos` unchanged)
// when the count is negative, odd, or runs past the end.
[[nodiscard]] inline bool TakeLengthPrefixedText(const uint8_t* in, size_t size, size_t& pos, std::string& out) {
  if (pos > size || size - pos < 4) return false;
  const int32_t bytes = static_cast<int32_t>(in[pos] | in[pos + 1] << 8 | in[pos + 2] << 16 |
                                             static_cast<uint32_t>(in[pos + 3]) << 24);
  if (bytes < 0 || bytes % 2 != 0 || size - pos - 4 < static_cast<size_t>(bytes)) return false;
  std::u16string units;
  units.reserve(static_cast<size_t>(bytes) / 2);
  for (size_t i = pos + 4; i < pos + 4 + static_cast<size_t>(bytes); i += 2)
    units += static_cast<char16_t>(in[i] | in[i + 1] << 8);
  pos += 4 + static_cast<size_t>(bytes);
  out = Utf16ToPath(units);
  return true;
}

}  // namespace kv
