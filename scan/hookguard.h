// The companion library's call that undoes other programs' hooks in this
// process before a scan. On Windows it is hookguard.dll's export (a
// stand-in is built with this project); on Linux there is nothing to undo,
// so the call does nothing and answers 0.
#pragma once

#ifdef _WIN32
#include "hookguard/hookguard.h"
#endif

namespace kv {

#ifdef _WIN32
using ::UnHookCurrentProcess;
#else
inline int UnHookCurrentProcess(int) { return 0; }
#endif

}  // namespace kv
