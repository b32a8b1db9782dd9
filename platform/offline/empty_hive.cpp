#include "platform/offline/empty_hive.h"

#include <cstring>
#include <stdexcept>

namespace kv::platform {
namespace {

constexpr size_t kBaseBlock = 0x1000;
constexpr size_t kBin = 0x1000;
constexpr uint32_t kNone = 0xFFFFFFFF;
// Offsets are counted from the first bin.
constexpr uint32_t kRootCell = 0x20;  // after the bin's 32-byte header

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t RoundUp8(uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

std::vector<uint8_t> EmptyHive(const std::string& root_name) {
  if (root_name.empty() || root_name.size() > 255) throw std::invalid_argument("hive root name: 1 to 255 characters");
  std::vector<uint8_t> b(kBaseBlock + kBin, 0);

  // Base block.
  std::memcpy(&b[0x00], "regf", 4);
  Put32(b, 0x04, 1);  // sequence numbers, equal: the hive is clean
  Put32(b, 0x08, 1);
  Put32(b, 0x14, 1);  // format version 1.3
  Put32(b, 0x18, 3);
  Put32(b, 0x1C, 0);  // a primary file
  Put32(b, 0x20, 1);  // direct memory load format
  Put32(b, 0x24, kRootCell);
  Put32(b, 0x28, static_cast<uint32_t>(kBin));  // size of the bins
  Put32(b, 0x2C, 1);  // clustering factor
  uint32_t sum = 0;
  for (size_t i = 0; i < 0x1FC; i += 4) sum ^= Get32(b, i);
  Put32(b, 0x1FC, sum);

  // The bin.
  const size_t bin = kBaseBlock;
  std::memcpy(&b[bin], "hbin", 4);
  Put32(b, bin + 0x04, 0);  // its offset from the first bin
  Put32(b, bin + 0x08, static_cast<uint32_t>(kBin));

  // The root key.
  const uint32_t nk_size = RoundUp8(0x50 + static_cast<uint32_t>(root_name.size()));
  const uint32_t sk_at = kRootCell + nk_size;
  const size_t nk = bin + kRootCell;
  Put32(b, nk + 0x00, static_cast<uint32_t>(-static_cast<int32_t>(nk_size)));  // negative: in use
  std::memcpy(&b[nk + 0x04], "nk", 2);
  Put16(b, nk + 0x06, 0x2C);  // the hive's root, not to be deleted, ASCII name
  Put32(b, nk + 0x14, 0);     // parent: none
  Put32(b, nk + 0x20, kNone);  // no subkey list
  Put32(b, nk + 0x24, kNone);
  Put32(b, nk + 0x2C, kNone);  // no value list
  Put32(b, nk + 0x30, sk_at);
  Put32(b, nk + 0x34, kNone);  // no class name
  Put16(b, nk + 0x4C, static_cast<uint16_t>(root_name.size()));
  std::memcpy(&b[nk + 0x50], root_name.data(), root_name.size());

  // Its security: one descriptor, referenced once, in a ring of its own.
  // Self-relative, owner and group absent, a DACL with no entries.
  const uint8_t descriptor[] = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                                2, 0, 8, 0, 0, 0, 0, 0};
  const uint32_t sk_size = RoundUp8(0x18 + sizeof descriptor);
  const size_t sk = bin + sk_at;
  Put32(b, sk + 0x00, static_cast<uint32_t>(-static_cast<int32_t>(sk_size)));
  std::memcpy(&b[sk + 0x04], "sk", 2);
  Put32(b, sk + 0x08, sk_at);  // next
  Put32(b, sk + 0x0C, sk_at);  // previous
  Put32(b, sk + 0x10, 1);      // references
  Put32(b, sk + 0x14, sizeof descriptor);
  std::memcpy(&b[sk + 0x18], descriptor, sizeof descriptor);

  // The rest of the bin is one free cell (positive size).
  const uint32_t free_at = sk_at + sk_size;
  Put32(b, bin + free_at, static_cast<uint32_t>(kBin) - free_at);
  return b;
}

}  // namespace kv::platform
