/*
 * Collects the folders of the inspected system into a PlaceFolders: single paths keyed by a
 * %variable%, and lists of per-user folders keyed by kind. Single paths come straight from the
 * system's file interface. The lists join the current user's folder, as that interface reports it,
 * with the matching subfolder of the other users' profiles, where it exists on disk.
 */
#include "engine/api/place_folders.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace kv {

PlaceFolders PlaceFoldersOf(const platform::InspectedSystem& system) {
  using platform::KnownFolder;
  const platform::FileSystem& files = system.files();
  PlaceFolders out;
  auto folder = [&](KnownFolder f) { return files.Folder(f).value_or(""); };
  // An unknown folder arrives here as an empty string and gets no key, so a lookup can tell it is
  // missing; system_dir and windows_dir below are left empty instead.
  auto single = [&](const char* variable, const std::string& value) {
    if (!value.empty()) out.single[variable] = value;
  };
  single("%commonappdata%", folder(KnownFolder::kCommonAppData));
  single("%commonstartup%", folder(KnownFolder::kCommonStartup));
  single("%programfiles%", folder(KnownFolder::kProgramFiles));
  single("%system%", folder(KnownFolder::kSystem));
  single("%windir%", folder(KnownFolder::kWindows));
  single("%commondir%", folder(KnownFolder::kCommonFiles));
  single("%temp%", folder(KnownFolder::kTemp));
  single("%allusersprofile%", files.Environment("ALLUSERSPROFILE").value_or(""));
  single("%programfiles%", folder(KnownFolder::kProgramFiles));
  if (const auto x86 = files.Folder(KnownFolder::kProgramFilesX86)) out.single86["%programfiles%"] = *x86;
  out.system_dir = folder(KnownFolder::kSystem);
  out.windows_dir = folder(KnownFolder::kWindows);
  out.system86_dir = out.system_dir;

  // The current user's folders by kind, and where the same kind lives in
  // another profile (relative to the profile folder).
  struct Kind {
    const char* name;
    KnownFolder current;
    const char* in_profile;  // nullptr: only the current user's
  };
  const Kind kinds[] = {
      {"Profile", KnownFolder::kProfile, ""},
      {"Personal", KnownFolder::kDocuments, "Documents"},
      {"AppData", KnownFolder::kAppData, ".config"},
      {"Desktop", KnownFolder::kDesktop, "Desktop"},
      {"Start Menu", KnownFolder::kStartMenu, ".local/share/applications"},
      {"Local AppData", KnownFolder::kLocalAppData, ".local/share"},
      {"Startup", KnownFolder::kStartup, ".config/autostart"},
  };
  const std::string current = system.CurrentUser();
  for (const Kind& k : kinds) {
    // The set drops duplicates, for instance two users sharing a profile folder, and leaves the
    // list sorted by path.
    std::set<std::string> list;
    if (const auto mine = files.Folder(k.current)) list.insert(*mine);
    for (const auto& user : system.Users()) {
      // The current user's folder was added above from the reported location, which need not
      // follow the in_profile layout.
      if (user.name == current || user.profile_folder.empty()) continue;
      // A profile folder of "/home/u" gives "/home/u/Desktop" for Desktop, and "/home/u" itself
      // for Profile, without a trailing slash.
      const std::string path = std::string(k.in_profile).empty() ? user.profile_folder
                                                                 : user.profile_folder + "/" + k.in_profile;
      // With an error code, a missing or unreadable path counts as no directory instead of
      // throwing and ending the whole collection.
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) list.insert(path);
    }
    // A kind with no folders still gets its key, with an empty list.
    out.per_user[k.name] = {list.begin(), list.end()};
  }
  // Local is Local AppData from Windows 6 on; there is no LocalLow here.
  out.per_user["Local"] = out.per_user["Local AppData"];
  out.windows6 = true;
  return out;
}

}  // namespace kv
