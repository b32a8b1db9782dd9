// Reading the strings the engine's C interface assigns, and releasing them.
#pragma once

#include <string>

#include "engine/api/core.h"
#include "lib/index_mask.h"
#include "lib/str_utils.h"

namespace kvtest {

// The text an info export assigns ("(null)" when it assigned nothing).
inline std::string EngineText(void (*fn)(char**)) {
  char* s = nullptr;
  fn(&s);
  std::string out = s ? s : "(null)";
  CoreFreeString(s);
  return out;
}

// The detection name of a mask ("(null)" when none was assigned); `ok`
// receives the export's answer.
inline std::string MaskName(const kv::TIndexMask& m, bool* ok = nullptr) {
  char16_t* name = nullptr;
  const bool r = VirusCheckerMaskToName(reinterpret_cast<const uint8_t*>(&m), &name);
  if (ok) *ok = r;
  std::string out = name ? kv::Utf16ToUtf8(name) : "(null)";
  CoreFreeString(name);
  return out;
}

}  // namespace kvtest
