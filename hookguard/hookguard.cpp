// The stand-in hookguard.dll: undoes nothing, answers success.
#include "hookguard/hookguard.h"

extern "C" int __stdcall UnHookCurrentProcess(int /*what*/) { return 0; }
