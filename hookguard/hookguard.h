/* hookguard.dll: the companion library whose one call undoes other
 * programs' hooks in the calling process before a scan. The real library
 * comes from outside this project; the one built here is a stand-in that
 * does nothing and answers 0 (success), so that the programs load and run.
 */
#ifndef KV_HOOKGUARD_H
#define KV_HOOKGUARD_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KV_HOOKGUARD_BUILD)
#define KV_HOOKGUARD_API __declspec(dllexport)
#else
#define KV_HOOKGUARD_API __declspec(dllimport)
#endif

/* `what` selects what is undone (the scanner passes 2). 0 means success. */
KV_HOOKGUARD_API int __stdcall UnHookCurrentProcess(int what);

#ifdef __cplusplus
}
#endif

#endif
