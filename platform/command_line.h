// Command lines and file names as the registry and services write them,
// turned into the files they run, on the inspected system: its folders, its
// PATH and PATHEXT, its files. Paths are the system's own (Windows form on
// Windows; on the local Linux host "/" paths, ":" in PATH and no
// extensions to try).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

namespace kv::platform {

// The 32-bit registry view's bit in an access mask: a path read there names
// the 32-bit system and program folders.
inline constexpr uint32_t kAccessWow64_32Key = 0x200;

// The `Index`-th parameter (from 0) of a command line; quotes kept unless
// `RemoveQuotes`. "" past the end.
std::string GetParams(const std::string& s, int Index, bool RemoveQuotes);

// A full path for a file name as the system would find it: environment
// references expanded (32-bit folders with kAccessWow64_32Key); a path
// with a drive as it is, or with the first PATHEXT extension that makes
// it an existing file (`SelectFileExtension`); a bare name looked up in
// the system folder, the Windows folder and PATH. `AFileName` as given
// when nothing exists.
std::string SearchNormalizedFullPath(const InspectedSystem& system, const std::string& AFileName, uint32_t Access,
                                     bool SelectFileExtension);

// The existing files a command line refers to, into `sl` (the whole line
// when none); see the header of each step in the implementation.
bool GetFilesFromParams(const InspectedSystem& system, const std::string& aPath, std::vector<std::string>& sl,
                        uint32_t aAccess, bool IncludeParam0);

// A command line reduced to its file path.
std::string TrimParam(const InspectedSystem& system, const std::string& AFileName, uint32_t aAccess,
                      bool CheckFileExistence);

// A service's image path as a file path: "\??\" dropped, "\systemroot\"
// made the Windows folder.
std::string NormalizeServiceFileName(const InspectedSystem& system, const std::string& AFileName);

// The folder macros ("%windir%", "%appdata%", "%sysdrive%"...) of a text,
// after lower-casing all of it, replaced by the system's folders in their
// own case; a macro the system has no folder for stays.
std::string ExpandPathMacros(const InspectedSystem& system, const std::string& text);

// A registered command's file: the macros expanded when that names a file,
// or the text has a drive; otherwise the text under the Windows folder, then
// under the system folder, when it exists there; otherwise the text
// lower-cased.
std::string ResolveFilePath(const InspectedSystem& system, const std::string& text);

// The text cut at its first "/" and then at its first " -", trimmed.
std::string StripCommandOptions(const std::string& text);

// The first token of a command line, its quotes removed: blanks and pairs
// of double quotes are skipped, and it ends at the first character at or
// below the blank outside quotes.
std::string FirstCommandToken(const std::string& text);

}  // namespace kv::platform
