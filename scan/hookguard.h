// The companion library's call that undoes other programs' hooks in this
// process before a scan. Windows has such hooks; on Linux there is nothing
// to undo, so the call does nothing and answers 0.
#pragma once

namespace kv {

inline int UnHookCurrentProcess(int) { return 0; }

}  // namespace kv
