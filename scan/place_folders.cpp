/*
 * Collects an inspected system's folders into one plain PlaceFolders value. Each path goes through
 * the same case rule first, then single folders, their 32-bit variants and the per-user lists are
 * filled in that order. The later steps build on the earlier ones: the drive and the 32-bit system
 * folder are derived from the Windows folder.
 */
#include "scan/place_folders.h"

#include <filesystem>
#include <set>

#include "lib/str_utils.h"

namespace kv {

PlaceFolders PlaceFoldersOf(const platform::InspectedSystem& system) {
  using platform::KnownFolder;
  const platform::FileSystem& files = system.files();
  // Windows compares paths without case, and the rules are written in lower
  // case; the local Linux host's paths keep theirs.
  const bool windows = system.Kind() != platform::SystemKind::kLocalHost;
  auto norm = [&](std::string s) { return windows ? LowerAscii(s) : s; };
  // An unknown folder becomes an empty string, which the steps below take as "leave it out".
  auto folder = [&](KnownFolder f) { return norm(files.Folder(f).value_or("")); };
  // Looks on the host, where the inspected system's files really lie; a path with no host
  // counterpart, or one that cannot be queried, counts as absent instead of throwing.
  auto exists = [&](const std::string& path) {
    const auto host = files.HostPath(path);
    std::error_code ec;
    return host && std::filesystem::is_directory(*host, ec);
  };

  PlaceFolders out;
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
  single("%allusersprofile%", norm(files.Environment("ALLUSERSPROFILE").value_or("")));
  const std::string windir = folder(KnownFolder::kWindows);
  // "c:\windows" gives "c:"; a path without a drive letter sets no variable.
  if (!windir.empty() && windir.size() >= 2 && windir[1] == ':') single("%sysdrive%", windir.substr(0, 2));
  // What 32-bit programs see on 64-bit Windows.
  const std::string x86 = folder(KnownFolder::kProgramFilesX86);
  if (!x86.empty()) {
    out.single86["%programfiles%"] = x86;
    out.single86["%commondir%"] = x86 + (windows ? "\\common files" : "/common files");
  }
  // Only a 64-bit Windows has this folder, so its presence on disk decides.
  if (!windir.empty() && windows && exists(windir + "\\syswow64")) out.single86["%system%"] = windir + "\\syswow64";
  out.system_dir = folder(KnownFolder::kSystem);
  out.windows_dir = windir;
  // Without a 32-bit system folder both fields name the same one. The count comes first because
  // operator[] alone would insert an empty entry.
  out.system86_dir = out.single86.count("%system%") ? out.single86["%system%"] : out.system_dir;

  // Per-user lists: the current user's folder, then every other profile's
  // that exists; sorted, without duplicates.
  const std::pair<const char*, KnownFolder> kinds[] = {
      {"Profile", KnownFolder::kProfile},          {"Personal", KnownFolder::kDocuments},
      {"AppData", KnownFolder::kAppData},          {"Desktop", KnownFolder::kDesktop},
      {"Start Menu", KnownFolder::kStartMenu},     {"Local AppData", KnownFolder::kLocalAppData},
      {"LocalLow", KnownFolder::kLocalLow},        {"Programs", KnownFolder::kPrograms},
      {"Startup", KnownFolder::kStartup},          {"Favorites", KnownFolder::kFavorites},
  };
  const std::string current = system.CurrentUser();
  const auto users = system.Users();
  for (const auto& [name, kind] : kinds) {
    std::set<std::string> list;
    // The current user's folder is taken without an existence check, unlike the other profiles'
    // below.
    if (const auto mine = files.Folder(kind)) list.insert(norm(*mine));
    for (const auto& user : users) {
      // Already added above from the system's own known folders.
      if (user.name == current) continue;
      if (const auto theirs = system.UserFolder(user, kind); theirs && exists(*theirs)) list.insert(norm(*theirs));
    }
    if (!list.empty()) out.per_user[name] = {list.begin(), list.end()};
  }
  // Local is Local AppData from Windows 6 on.
  if (out.per_user.count("Local AppData")) out.per_user["Local"] = out.per_user["Local AppData"];
  out.windows6 = true;
  return out;
}

}  // namespace kv
