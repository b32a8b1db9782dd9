// The kinds of object a finding names. The numbers are stored in the
// quarantine's records and the ignore list's file, and are the numbers of
// the captions that name the kinds, which is why they start at 190.
#pragma once

#include <cstdint>

namespace kv {

enum class TThreatCategory : uint8_t {
  tcFile = 190,  // also Winsock providers
  tcFolder = 191,
  tcRegKey = 192,
  tcRegName = 193,
  tcMemory = 194,
  tcActiveX = 195,
  tcBHO = 196,
  tcService = 197,
};

}  // namespace kv
