#include "lib/index_mask.h"

#include <cstdio>
#include <cstring>

#include "lib/errors.h"
#include "lib/str_utils.h"

namespace kv {

std::array<uint32_t, 3> MaskWords(const TIndexMask& mask) noexcept {
  std::array<uint32_t, 3> w{};
  std::memcpy(w.data(), &mask, sizeof mask);
  return w;
}

TIndexMask MaskFromWords(uint32_t w0, uint32_t w1, uint32_t w2) noexcept {
  std::array<uint32_t, 3> w{w0, w1, w2};
  TIndexMask mask;
  std::memcpy(static_cast<void*>(&mask), w.data(), sizeof mask);
  return mask;
}

namespace {
uint32_t HexGroup(std::string_view group) {
  uint32_t v = 0;
  if (!ParseHex32(group, v))
    throw EConvertError("'" + std::string(group) + "' is not a valid integer value");
  return v;
}
}  // namespace

void ParseMask(std::string_view text, TIndexMask& mask) {
  const size_t len = text.size();
  if (len != 8 && len != 16 && len != 24)
    throw EDBError("MaskLength incorrect (" + std::to_string(len) + ")");
  // Each field is filled as soon as its group is read, so that a bad later
  // group leaves the earlier fields set, as a record being filled in would.
  mask.type_b = static_cast<uint8_t>(HexGroup(text.substr(0, 2)));
  mask.analysts_b = static_cast<uint8_t>(HexGroup(text.substr(2, 2)));
  mask.reserved_w0 = static_cast<uint16_t>(HexGroup(text.substr(4, 4)));
  mask.family = len > 8 ? HexGroup(text.substr(8, 8)) : 0;
  uint32_t w2 = len > 16 ? HexGroup(text.substr(16, 8)) : 0;
  mask.detectID_b = static_cast<uint8_t>(w2);
  mask.platform_b = static_cast<uint8_t>(w2 >> 8);
  mask.sindex_w = static_cast<uint16_t>(w2 >> 16);
}

std::string MaskToText(const TIndexMask& mask) {
  auto w = MaskWords(mask);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X", w[0], w[1], w[2]);
  return buf;
}

}  // namespace kv
