// An offline Windows installation as an inspected system: its system volume
// mounted at a folder, its registry read from the hive files on it.
//
//   HKEY_LOCAL_MACHINE\SOFTWARE  Windows\System32\config\SOFTWARE
//   HKEY_LOCAL_MACHINE\SYSTEM    Windows\System32\config\SYSTEM, with
//                                CurrentControlSet as Select\Current names it
//   HKEY_USERS\<SID>             the profile's NTUSER.DAT (ProfileList)
//   HKEY_USERS\<SID>_Classes     the profile's UsrClass.dat
//   HKEY_CURRENT_USER            the chosen profile's hives
//   HKEY_CLASSES_ROOT            the user's classes over the machine's
// The 32-bit view reads HKLM\SOFTWARE through Wow6432Node. Known folders and
// the environment come from the hives, never from the host; Windows paths
// ("C:\Users\Ann") map onto the volume case-insensitively, and never off
// it: ".." stops at a drive's root, a link is followed inside the drive it
// is on, and a Wine prefix's drives that lead outside the prefix are not
// part of the system unless the user names them. Nothing outside the
// system's drives is read or written.
//
// Writes (cleaning, repairs) go to the hive file through Hive::Commit: a
// copy written, read back and renamed into place. A damaged hive is
// reported and never written. Processes: none (the system is not running).
//
// Hives opened for reading are kept open between calls and forgotten when a
// write replaces them; like the hive library underneath, one system object
// serves one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

namespace kv::platform {

// Opens the installation whose system volume is mounted at `root`. `user`
// picks the profile that plays the current user (by name, any case); empty:
// the first profile in ProfileList order. Null with `error` set when `root`
// is not a Windows installation or its SOFTWARE or SYSTEM hive is unusable.
std::unique_ptr<InspectedSystem> OpenOfflineWindows(const std::filesystem::path& root, const std::string& user,
                                                    std::string& error);
// The same, with the drive letters in `outside_drives` ("DZ") part of the
// system too although they lie outside it: a Wine prefix's drives are
// those of its dosdevices that lead to folders inside the prefix, and only
// the user may add others (Wine's "z:" is the host's whole file system).
// Null with `error` set when one of them is not in dosdevices, or `root`
// is a mounted volume (which is its system drive alone).
std::unique_ptr<InspectedSystem> OpenOfflineWindows(const std::filesystem::path& root, const std::string& user,
                                                    const std::string& outside_drives, std::string& error);

// `path` below `root` with each part found regardless of case (the first
// exact match wins), or by its 8.3 alias ("PROGRA~1") where the volume
// tells the aliases or only one entry could have it; links followed as if
// `root` were the file system's root and ".." stopping there, so the answer
// is never outside `root` (see path_below_root.h); nullopt when a part is
// missing or links loop.
std::optional<std::filesystem::path> ResolveCaseInsensitive(const std::filesystem::path& root,
                                                            const std::string& windows_path);

// One PackedCatalogItem of the Winsock catalog as the SYSTEM hive keeps it
// (the DLL path in 260 ANSI bytes, then WSAPROTOCOL_INFOW); nullopt when it
// is too short to hold a provider GUID.
std::optional<WinsockProvider> UnpackWinsockCatalogItem(const std::vector<uint8_t>& packed);

}  // namespace kv::platform
