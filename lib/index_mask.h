// TIndexMask: the 12-byte detection identifier carried by every signature
// record and every detection, and its text form in database entries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

#pragma pack(push, 1)
struct TIndexMask {
  uint16_t reserved_w0 = 0;  // variant, place-rule kind or signature number
  uint8_t analysts_b = 0;
  uint8_t type_b = 0;
  uint32_t family = 0;
  uint8_t detectID_b = 0;  // detection kind
  uint8_t platform_b = 0;
  uint16_t sindex_w = 0;  // section number (from 1) for section detections

  bool operator==(const TIndexMask&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TIndexMask) == 12);

// The mask as three little-endian 32-bit words: word 0 is reserved_w0,
// analysts_b and type_b (highest byte); word 1 the family; word 2 detectID_b,
// platform_b and sindex_w (upper 16 bits).
std::array<uint32_t, 3> MaskWords(const TIndexMask& mask) noexcept;
TIndexMask MaskFromWords(uint32_t w0, uint32_t w1, uint32_t w2) noexcept;

// Fills `mask` from its text form: 8, 16 or 24 hexadecimal digits, one group
// of 8 per word, most significant digit first; words not given are 0.
// Raises EDBError "MaskLength incorrect (<length>)" for another length and
// EConvertError for a group that is not hexadecimal.
void ParseMask(std::string_view text, TIndexMask& mask);

// The 24-digit text form (upper case), which ParseMask reads back.
std::string MaskToText(const TIndexMask& mask);

}  // namespace kv
