/*
 * Turns GUIDs into their braced text and back, and makes random ones. TGUID::FromString answers
 * bad text with nullopt, which TGuidEx::FromString turns into an exception; NewGuid keeps one
 * generator per thread, so it needs no lock.
 */
#include "lib/guid.h"

#include <stdexcept>

#include <cstdio>
#include <random>

namespace kv {

std::string TGUID::ToString() const {
  char buf[40];
  // The text is 38 characters and a closing NUL, so 39 of the 40 bytes are used.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", D1, D2, D3, D4[0], D4[1], D4[2],
                D4[3], D4[4], D4[5], D4[6], D4[7]);
  return buf;
}

std::optional<TGUID> TGUID::FromString(std::string_view t) {
  // The length is tested first, which keeps the fixed indexes here and in hex inside the text.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return std::nullopt;
  // Reads the most significant digit first: "1F" gives 1 * 16 + 15 = 31.
  auto hex = [&](size_t at, size_t digits, uint64_t& out) {
    out = 0;
    for (size_t i = at; i < at + digits; ++i) {
      const char c = t[i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<uint64_t>(v);
    }
    return true;
  };
  TGUID g;
  uint64_t v = 0;
  if (!hex(1, 8, v)) return std::nullopt;
  g.D1 = static_cast<uint32_t>(v);
  if (!hex(10, 4, v)) return std::nullopt;
  g.D2 = static_cast<uint16_t>(v);
  if (!hex(15, 4, v)) return std::nullopt;
  g.D3 = static_cast<uint16_t>(v);
  const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!hex(at[i], 2, v)) return std::nullopt;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

TGUID NewGuid() {
  static thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  const uint64_t a = rng(), b = rng();
  TGUID g;
  g.D1 = static_cast<uint32_t>(a >> 32);
  g.D2 = static_cast<uint16_t>(a >> 16);
  // Twelve random bits stay and the top digit is fixed: 0xABCD becomes 0x4BCD.
  g.D3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; ++i) g.D4[static_cast<size_t>(i)] = static_cast<uint8_t>(b >> (8 * i));
  // Six random bits stay, giving 0x80 to 0xBF: 0xFF becomes 0xBF.
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // the RFC 4122 variant
  return g;
}

TGUID TGuidEx::FromString(std::string_view text) {
  if (auto g = TGUID::FromString(text)) return *g;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid GUID");
}

}  // namespace kv
