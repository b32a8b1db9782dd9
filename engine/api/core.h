/*
 * core: the Kelvo Sweeper detection engine, behind a plain C interface.
 *
 * Strings:
 *  - Paths and file names go in as NUL-terminated UTF-16 text. A file name
 *    need not be valid UTF-8 on Linux: each byte of a name that is not part
 *    of a valid UTF-8 sequence travels as the lone low surrogate
 *    U+DC80..U+DCFF, which the engine turns back into that byte (so every
 *    name that can exist can be checked).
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

#pragma pack(push, 1)

/* A fuzzy hash (40 bytes). hash1/hash2 are NUL-terminated and owned as
 * described at GetPEInfo(); block 0 means "no hash". */
typedef struct TFuzzyHashRec {
  uint32_t block;
  uint32_t reserved0;
  const char* hash1;
  const char* hash2;
  uint8_t score;
  uint8_t mask[12];
  uint8_t reserved1[3];
} TFuzzyHashRec;

/* One normalised section (101 bytes). */
typedef struct TCliEXESectionRec {
  uint32_t rva, vsz, raw, rsz, chr;  /* aligned values; rsz cut to the file's end */
  uint32_t urva, uvsz, uraw, ursz;   /* as stored in the section header */
  uint8_t md5[16];
  TFuzzyHashRec fh;
  uint8_t sName[9];                  /* length byte, then at most 8 characters */
} TCliEXESectionRec;

/* The PE analysis of GetPEInfo() (936 bytes). */
typedef struct TPEFileInfo {
  uint8_t ImageFileHeader[24];       /* PE signature and COFF header */
  uint8_t ImageOptionalHeader[240];  /* PE32: the last 16 bytes are zero */
  uint8_t FileType;                  /* 0 DLL, 1 EXE */
  uint8_t IsPEPlus;
  uint8_t SubSystem;
  uint8_t reserved0;
  uint32_t FileSize;                 /* low 32 bits */
  uint8_t FileMD5[16];
  uint32_t IconSize;                 /* not filled */
  uint8_t IconMD5[16];               /* not filled */
  uint8_t reserved1[4];
  TFuzzyHashRec FileFuzzyHash;       /* the whole-file hash (block 0 above the fuzzy limit) */
  TFuzzyHashRec IconFuzzyHash;       /* not filled */
  const uint8_t* SectionHeaders;     /* CountSection raw 40-byte section headers */
  const TCliEXESectionRec* ExeSections;  /* CountSection records */
  uint16_t CountSection;
  uint8_t reserved2[2];
  uint32_t EntryPoint;               /* file offset of the entry point */
  uint8_t EPBuff[512];               /* the first 511 bytes read there; byte 512 is 0 */
  uint32_t EPSize;                   /* bytes read at the entry point, up to 4096 */
  uint8_t reserved3[4];
} TPEFileInfo;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TFuzzyHashRec) == 40, "TFuzzyHashRec layout");
static_assert(sizeof(TCliEXESectionRec) == 101, "TCliEXESectionRec layout");
static_assert(sizeof(TPEFileInfo) == 936, "TPEFileInfo layout");
#endif

/* Loads "dbmain.kvb" and "dbaddon.kvb" from the folder. Each archive is
 * loaded on its own, and DBLoad() succeeds whatever became of them; ask
 * DBArchiveStatus() what that was. An archive whose content is bad is deleted
 * and its tables are emptied; one that could not be read (no permission, an
 * I/O error, out of memory, not a regular file) is kept, and so are its
 * tables; a missing one empties its tables. */
KV_CORE_API bool DBLoad(const char16_t* path);

/* Archives, for DBArchiveStatus(). */
#define KV_ARCHIVE_MAIN 0  /* "dbmain.kvb" */
#define KV_ARCHIVE_ADDON 1 /* "dbaddon.kvb" */

/* What the last DBLoad() did with one archive. */
#define KV_ARCHIVE_NOT_LOADED 0 /* no DBLoad() yet */
#define KV_ARCHIVE_LOADED 1     /* loaded */
#define KV_ARCHIVE_MISSING 2    /* no such file; its tables were emptied */
#define KV_ARCHIVE_REJECTED 3   /* bad content; tables emptied, file deleted */
#define KV_ARCHIVE_UNREADABLE 4 /* could not be read; file and tables kept */

/* The state of archive KV_ARCHIVE_MAIN or KV_ARCHIVE_ADDON after the last
 * DBLoad(), and in *message (when not null) why, "" when it loaded. -1 for
 * another archive number. */
KV_CORE_API int32_t DBArchiveStatus(int32_t archive, char** message);

/* One archive file (of kind KV_ARCHIVE_MAIN or KV_ARCHIVE_ADDON) loaded on
 * its own into an empty database of its own, as DBLoad() would load it: the
 * loaded database is not touched and the file is never deleted (an updater
 * asks this of a download before it installs it). Returns KV_ARCHIVE_LOADED
 * with the "info" version and build time ("" when none) in *version and
 * *date and the signature count in *signatures, or KV_ARCHIVE_MISSING,
 * _REJECTED or _UNREADABLE with the reason in *message; -1 for another
 * archive number. Any out-pointer may be null. */
KV_CORE_API int32_t DBInspectArchive(const char16_t* file, int32_t archive, char** version, char** date,
                                     uint32_t* signatures, char** message);

/* The folder values place rules expand with, as DBSetPlaceFolders() takes
 * them: one record for each value. Texts are UTF-8; a Windows system's
 * folders go in lower case, as its rules are written. */
#define KV_FOLDER_SINGLE 0   /* a variable's value: name "%windir%", value "c:\\windows" */
#define KV_FOLDER_SINGLE86 1 /* the value 32-bit programs see of "%programfiles%", "%system%" or
                                "%commondir%" (a rule's item86; the single value where absent) */
#define KV_FOLDER_USER 2     /* one user's folder of a kind, one record for each user: name
                                "Profile", "Personal", "AppData", "Local AppData", "Local",
                                "LocalLow", "Desktop", "Start Menu", "Programs", "Startup" or
                                "Favorites" */
#define KV_FOLDER_TASKS 3    /* a folder "%tasks%" expands below: name "system", "windows" or
                                "system86" */

typedef struct TPlaceFolderRec {
  int32_t list;      /* KV_FOLDER_* */
  const char* name;  /* the variable, the folder kind or the tasks folder */
  const char* value; /* the folder */
} TPlaceFolderRec;

/* Sets the folder values the place rules expand with, from the next DBLoad()
 * on, in place of all values set before (the engine opens no system itself;
 * the program computes them from the system it inspects). `folders` holds
 * `count` records and may be null when `count` is 0. Until the first call
 * there are none. A variable without a value expands to nothing, but one of
 * a per-user kind without folders stays as the rule writes it. A single or
 * tasks value given twice: the later one counts. A kind's user
 * folders are taken in sort order, each once: the first becomes a rule's
 * item and the others its item_list; "LocalLow"'s folders are expansions of
 * "%localappdata%" too (Windows 6 and later). The engine copies the texts.
 * False, with the reason in CoreLastError(), for a record of another list,
 * a null name or value or another tasks name; the values in force are kept
 * then. */
KV_CORE_API bool DBSetPlaceFolders(const TPlaceFolderRec* folders, uint32_t count);

/* Sets the pass phrase from which the archives' scrambling key is derived
 * (default "KvSw-26"); it applies from the next DBLoad(). */
KV_CORE_API bool DBSetPassPhrase(const char* pass_phrase);

/* Option bits of a check (VirusChecker's `options`). */
#define KV_OPT_WHITE_LIST 0x1u          /* white lists (also the main one) */
#define KV_OPT_MD5 0x2u                 /* whole-file MD5 tables */
#define KV_OPT_FUZZY 0x4u               /* whole-file fuzzy hashes */
#define KV_OPT_ICON_NAME 0x8u           /* icon and version-name tables */
#define KV_OPT_SECTION_LAYOUT 0x10u     /* section layouts */
#define KV_OPT_DEEP 0x20u               /* section hashes and byte patterns */
#define KV_OPT_SHORTCUT 0x40u           /* a shell link takes its target's verdict */
#define KV_OPT_PDF 0x80u                /* PDF scripts */
#define KV_OPT_SIZE_CAP 0x100u          /* skip objects over 16 MiB */
#define KV_OPT_NO_BROKEN 0x200u         /* do not report broken executables */
#define KV_OPT_LARGE_FUZZY 0x400u       /* the larger fuzzy-hash size limit */
#define KV_OPT_IGNORE_CHECKED 0x1000u   /* ignore the checked list */
#define KV_OPT_RECORD_CLEAN 0x2000u     /* record clean objects in the checked list */
#define KV_OPT_REPORT_BROKEN 0x4000u    /* report broken executables */
#define KV_OPT_ARCHIVES 0x8000u         /* archive members */
#define KV_OPT_STREAMS 0x10000u         /* alternate data streams */
#define KV_OPT_STREAMS_ONLY 0x20000u    /* only the alternate data streams */
#define KV_OPT_OTHER_CONTAINERS 0x40000u /* with 0x8000: every container libarchive reads */
#define KV_OPT_DEFAULT 0x102FFu         /* what the program passes */

/* Check results (VirusChecker's *result). */
#define KV_RESULT_CHECKED 0
#define KV_RESULT_EMPTY 1
#define KV_RESULT_TOO_LARGE 2
#define KV_RESULT_ALREADY_CHECKED 3
#define KV_RESULT_WHITE_LISTED 4
#define KV_RESULT_ERROR 64
#define KV_RESULT_NOT_FOUND 66

/* Checks one file. Returns 1 and the detection name when something was found,
 * else 0 and "". *result receives the check result (KV_RESULT_*). */
KV_CORE_API int32_t VirusChecker(const char16_t* file, char** name, int32_t options,
                                 uint8_t* result);

/* VirusChecker that a scan being stopped can interrupt: while *cancel is
 * non-zero (read atomically; another thread sets it), the check opens no
 * further archive member or alternate stream and ends with what it has
 * checked. A null cancel behaves as VirusChecker. */
KV_CORE_API int32_t VirusCheckerEx(const char16_t* file, char** name, int32_t options,
                                   uint8_t* result, const int32_t* cancel);

/* VirusCheckerEx that also gives the content's MD5 when the check computed it
 * (files up to 64 KiB, detections, white-listed files), else 16 zero bytes;
 * md5 may be null. */
KV_CORE_API int32_t VirusCheckerExMD5(const char16_t* file, char** name, int32_t options,
                                      uint8_t* result, const int32_t* cancel, uint8_t md5[16]);

/* The bytes one container (an archive, or with KV_OPT_OTHER_CONTAINERS any
 * container or compressed file) may give in all, its members' bytes (holes of
 * sparse members included) and its decoding, before its check stops with
 * KV_RESULT_TOO_LARGE; members checked before keep their results. Default
 * 268435456 (four members at the 64 MiB member limit). False for a value
 * below 1. */
KV_CORE_API bool VirusCheckerSetContainerBudget(int64_t bytes);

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
 * file that does not exist. A file that is not a usable image still fills what
 * could be read.
 *
 * Ownership: SectionHeaders, ExeSections and every hash1/hash2 string of the
 * record (the file's and the sections' fuzzy hashes) live in one block that
 * the engine allocates; SectionHeaders is its start (never null after a true
 * result). Release it with CoreFreePEInfo(info) before the record is reused
 * or dropped; nothing else in the record needs releasing. */
KV_CORE_API bool GetPEInfo(const char16_t* file, TPEFileInfo* info);

/* Releases what GetPEInfo() allocated for `info` and clears those pointers.
 * Null, and a record already released, are allowed. */
KV_CORE_API void CoreFreePEInfo(TPEFileInfo* info);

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
