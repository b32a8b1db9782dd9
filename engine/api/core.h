/*
 * core: the Kelvo Sweeper detection engine, behind a plain C interface.
 *
 * Strings:
 *  - Paths and file names go in as NUL-terminated UTF-16 text.
 *  - Out-strings (char** / char16_t**) are variables owned by the caller. The
 *    engine releases what the variable held (when not null) with the same
 *    allocator as CoreFreeString() and assigns a new NUL-terminated string.
 *    The caller releases the last one with CoreFreeString(). 8-bit strings are
 *    UTF-8.
 *
 * Failures: no exception crosses this interface. A failed call returns its
 * neutral result (false, 0, "", "<error>", "Up") and leaves a message in
 * CoreLastError() on the calling thread; a call that succeeds leaves "".
 *
 * Threads: every function may be called from any thread at any time, also
 * while DBLoad() reloads the database on another thread; a lookup sees each
 * table either before or after its reload.
 */
#ifndef KV_ENGINE_API_CORE_H
#define KV_ENGINE_API_CORE_H

#include <stdbool.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32)
#if defined(KV_CORE_BUILD)
#define KV_CORE_API __declspec(dllexport)
#else
#define KV_CORE_API __declspec(dllimport)
#endif
#else
#define KV_CORE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One place rule of the database, as the place exports hand it out. Texts are
 * UTF-8. The record belongs to the engine and stays valid until the next
 * DBLoad(). */
typedef struct TPlaceItemRec {
  uint8_t mask[12];            /* detection identifier (TIndexMask layout) */
  int32_t kind;                /* 0 registry, 1 file, 2 folder */
  const char* item;            /* path after expansion, or key path without its root */
  const char* item86;          /* the path as 32-bit programs see it, or "" */
  uint32_t item_list_count;    /* further expansions (other user profiles) */
  const char* const* item_list;
  uint32_t key;                /* registry root: 0x80000000 HKCR, 0x80000001 HKCU,
                                  0x80000002 HKLM, 0x80000003 HKU; 0 unknown */
  int32_t reg_item_kind;       /* 0 undefined, 1 key, 2 value */
  const char* reg_value;       /* value name for value rules, else "" */
} TPlaceItemRec;

/* The PE analysis record of GetPEInfo(); declared with the PE scanner. */
typedef struct TPEFileInfo TPEFileInfo;

/* Loads "dbmain.kvb" and "dbaddon.kvb" from the folder. A folder without
 * archives loads nothing and still succeeds; an archive that cannot be loaded
 * is deleted and its tables are emptied. */
KV_CORE_API bool DBLoad(const char16_t* path);

/* Sets the pass phrase from which the archives' scrambling key is derived
 * (default "KvSw-26"); it applies from the next DBLoad(). */
KV_CORE_API bool DBSetPassPhrase(const char* pass_phrase);

/* Checks one file. Returns 1 and the detection name when something was found,
 * else 0 and "". *result receives the check result: 0 checked, 1 empty,
 * 2 too large, 3 already checked, 4 white-listed, 64 error, 66 not found. */
KV_CORE_API int32_t VirusChecker(const char16_t* file, char** name, int32_t options,
                                 uint8_t* result);

/* Whether (digest, size) is on a white list. Size 0 is never white. */
KV_CORE_API bool VirusCheckerIsWhite(const uint8_t md5[16], int32_t size);

/* Composes the detection name of an identifier; false for an unknown
 * detection kind (the out-string is then left as it was). */
KV_CORE_API bool VirusCheckerMaskToName(const uint8_t mask[12], char16_t** name);

/* Version and build time of the main and add-on databases ("" before a load). */
KV_CORE_API void VirusCheckerBaseVer(char** out);
KV_CORE_API void VirusCheckerAddonVer(char** out);
KV_CORE_API void VirusCheckerBaseDate(char** out);
KV_CORE_API void VirusCheckerAddonDate(char** out);

/* The platform name of a file ("U", "WinNT", "Win32", "Win64"). */
KV_CORE_API void VirusCheckerGetPlatform(const char16_t* file, char** out);

KV_CORE_API uint32_t VirusCheckerBaseSignatures(void);
KV_CORE_API uint32_t VirusCheckerAddonSignatures(void);
KV_CORE_API uint32_t VirusCheckerGetPlaceBaseAmount(void);
KV_CORE_API uint32_t VirusCheckerGetPlaceAddonAmount(void);

/* Place rule `index` (0 .. amount - 1) of the main or add-on place table;
 * false for an index outside the table. */
KV_CORE_API bool VirusCheckerGetPlaceBase(uint32_t index, const TPlaceItemRec** rec);
KV_CORE_API bool VirusCheckerGetPlaceAddon(uint32_t index, const TPlaceItemRec** rec);

/* Days since 1899-12-30 of the newest table; the archives carry no table
 * dates, so this is 0.0. */
KV_CORE_API double VirusCheckerGetLatestDbVersion(void);

/* Fills `info` with the PE analysis of the file; false for a null record or a
 * file that cannot be analysed. */
KV_CORE_API bool GetPEInfo(const char16_t* file, TPEFileInfo* info);

/* Releases a string the engine assigned. Null is allowed. */
KV_CORE_API void CoreFreeString(void* s);

/* The message of the calling thread's last failed call, "" after a success.
 * Valid until the thread's next call into the engine. */
KV_CORE_API const char* CoreLastError(void);

/* The engine's version, "major.minor.patch". */
KV_CORE_API const char* CoreVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KV_ENGINE_API_CORE_H */
