// The server file a COM class registers, read in one registry view; the
// browser-helper and COM-server scanners both ask it.
#pragma once

#include <string>

#include "platform/inspected_system.h"

namespace kv {

// The server file a class (a CLSID's subkey name) registers: its
// InprocServer32 default value, else InstalledVersion's Path; "" when none.
// `raw` receives the value as registered.
std::string ClassServerPath(const platform::InspectedSystem& system, const std::string& clsid, platform::RegView view,
                            std::string* raw = nullptr);

}  // namespace kv
