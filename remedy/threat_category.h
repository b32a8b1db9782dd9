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

// The kind's name in the console's output ("file", "registry key"...).
inline const char* ThreatCategoryName(TThreatCategory c) {
  switch (c) {
    case TThreatCategory::tcFile: return "file";
    case TThreatCategory::tcFolder: return "folder";
    case TThreatCategory::tcRegKey: return "registry key";
    case TThreatCategory::tcRegName: return "registry value";
    case TThreatCategory::tcMemory: return "process";
    case TThreatCategory::tcActiveX: return "ActiveX";
    case TThreatCategory::tcBHO: return "BHO";
    case TThreatCategory::tcService: return "service";
  }
  return "unknown";
}

}  // namespace kv
