// TGUID: a GUID in its binary layout (32-bit, 16-bit and 16-bit fields,
// then 8 bytes), as registry keys, Winsock providers and quarantine records
// name things.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string ToString() const;
  // The braced form, in either case; nullopt for anything else.
  static std::optional<TGUID> FromString(std::string_view text);
  bool IsZero() const { return *this == TGUID{}; }
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// A new random GUID (version 4), as records are named.
TGUID NewGuid();

// The GUID helpers by the names the quarantine uses.
struct TGuidEx {
  static TGUID NewGuid() { return kv::NewGuid(); }
  static TGUID EmptyGuid() { return TGUID{}; }
  static bool IsEmptyGuid(const TGUID& g) { return g.IsZero(); }
  static std::string ToString(const TGUID& g) { return g.ToString(); }
  static std::string ToQuotedString(const TGUID& g) { return "'" + g.ToString() + "'"; }
  // Raises std::invalid_argument for anything but the braced form.
  static TGUID FromString(std::string_view text);
  static bool EqualGuids(const TGUID& a, const TGUID& b) { return a == b; }
  static bool IsValid(std::string_view text) { return TGUID::FromString(text).has_value(); }
};

}  // namespace kv
