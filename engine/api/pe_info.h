// Filling the exported PE analysis record from a parsed image.
#pragma once

#include "engine/api/core.h"

namespace kv {
class TPEScanner;

// Fills `info` (false for null). The arrays and strings it references are
// placed in one allocation that CoreFreePEInfo releases.
bool FillPEInfo(TPEScanner& scanner, TPEFileInfo* info);
void ReleasePEInfo(TPEFileInfo* info) noexcept;
}  // namespace kv
