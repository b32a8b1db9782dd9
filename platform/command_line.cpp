/*
 * Turns command lines and file names found on an inspected system into paths of files on it,
 * asking that system for its folders, environment and files. Expand and WithExtension feed
 * SearchNormalizedFullPath, which GetFilesFromParams and TrimParam call to decide which part of a
 * line names a file; GetParams does the splitting. ExpandPathMacros is a separate route with its
 * own macro table, used by ResolveFilePath, and the two helpers at the end work on text alone. No
 * state is kept between calls. A folder the system cannot name travels as an empty string.
 */
#include "platform/command_line.h"

#include <functional>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "lib/str_utils.h"

namespace kv::platform {
namespace {

// Every kind other than the local host is handled with Windows rules: backslashes, drive letters
// and ";" in PATH.
bool Windows(const InspectedSystem& system) { return system.Kind() != SystemKind::kLocalHost; }

// Returns an owned string, so a temporary from substr may be passed in.
std::string Trimmed(std::string_view s) { return std::string(Trim(s)); }

// Whether `text` starts with the folder `dir` (whole parts, any case).
bool StartsWithFolder(const std::string& text, const std::string& dir) {
  if (dir.empty() || text.size() < dir.size() || LowerAscii(text.substr(0, dir.size())) != LowerAscii(dir)) return false;
  // The character after the prefix must be a separator, so "C:\Windows\System32x" is not taken to
  // lie in "C:\Windows\System32".
  return text.size() == dir.size() || text[dir.size()] == '\\' || text[dir.size()] == '/';
}

// A path with no host counterpart, a directory and a failed lookup all give false; the error_code
// overload keeps a file system error from throwing.
bool IsFile(const InspectedSystem& system, const std::string& path) {
  const auto host = system.files().HostPath(path);
  std::error_code ec;
  return host && std::filesystem::is_regular_file(*host, ec);
}

// Decides whether a path skips the folder search. On the local host that means a leading "/"; on
// Windows a letter and a colon are enough, so "C:a.exe" counts too.
bool HasDrive(const InspectedSystem& system, const std::string& path) {
  if (!Windows(system)) return !path.empty() && path[0] == '/';
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string Join(const InspectedSystem& system, const std::string& dir, const std::string& name) {
  return dir + (Windows(system) ? "\\" : "/") + name;
}

// An unknown folder becomes "", so callers can test for it with empty().
std::string Folder(const InspectedSystem& system, KnownFolder f) { return system.files().Folder(f).value_or(""); }

std::string System32Of(const InspectedSystem& system) {
  const std::string windows = Folder(system, KnownFolder::kWindows);
  return windows.empty() ? "" : windows + "\\SysWOW64";
}

// Step 1 of the path search: expansion, and the 32-bit folders.
std::string Expand(const InspectedSystem& system, const std::string& text, uint32_t access) {
  std::string out = system.files().ExpandEnvironment(text);
  // Without the 32-bit flag, or off Windows, plain environment expansion is the whole job.
  if (!(access & kAccessWow64_32Key) || !Windows(system)) return out;
  auto swap = [&](const std::string& from, const std::string& to) {
    // Both folders must be known: with an empty `to` the path would lose its start.
    if (from.empty() || to.empty() || !StartsWithFolder(out, from)) return false;
    out = to + out.substr(from.size());
    return true;
  };
  // Tested on the expanded text, so a literal path is redirected as well:
  // "C:\Windows\System32\a.dll" becomes "C:\Windows\SysWOW64\a.dll".
  if (swap(Folder(system, KnownFolder::kSystem), System32Of(system))) return out;
  // The program folders are redirected only when the original text began with one of these
  // variables; a path that spells out "C:\Program Files" stays as written. That is why `text` is
  // examined here and not `out`.
  const std::string lower = LowerAscii(text);
  if (lower.rfind("%programfiles%", 0) == 0 || lower.rfind("%commonprogramfiles%", 0) == 0) {
    const std::string x86 = Folder(system, KnownFolder::kProgramFilesX86);
    const std::string common = Folder(system, KnownFolder::kCommonFiles);
    if (!swap(common, x86.empty() ? "" : x86 + "\\Common Files")) swap(Folder(system, KnownFolder::kProgramFiles), x86);
  }
  return out;
}

// The path as it is, or with the first PATHEXT extension that makes it a
// file; "" when neither exists.
std::string WithExtension(const InspectedSystem& system, const std::string& path, bool select) {
  // The exact name wins over any extension. Extensions are appended, not exchanged: with PATHEXT
  // ".COM;.EXE", "tool" is tried as "tool", "tool.com" and "tool.exe", in that order.
  if (IsFile(system, path)) return path;
  if (!select) return "";
  const std::string exts = system.files().Environment("PATHEXT").value_or("");
  size_t start = 0;
  while (start <= exts.size()) {
    size_t end = exts.find(';', start);
    if (end == std::string::npos) end = exts.size();
    const std::string ext = LowerAscii(exts.substr(start, end - start));
    if (!ext.empty() && IsFile(system, path + ext)) return path + ext;
    start = end + 1;
  }
  return "";
}

}  // namespace

// Scans from the start on each call, overwriting `param` until the wanted index is reached. For
// the line a.exe "b c" d, index 1 gives "b c", with or without its quotes. A negative index gives
// "".
std::string GetParams(const std::string& s, int Index, bool RemoveQuotes) {
  size_t pos = 0;
  std::string param;
  for (int i = 0; i <= Index; ++i) {
    while (pos < s.size()) {
      const auto c = static_cast<unsigned char>(s[pos]);
      // Pairs of quotes are skipped like blanks, so an empty quoted parameter takes up no index. A
      // NUL is not skipped; it leaves the parameter empty and so ends the line.
      if (c >= 1 && c <= 32) ++pos;
      else if (c == '"' && pos + 1 < s.size() && s[pos + 1] == '"') pos += 2;
      else break;
    }
    param.clear();
    bool quoted = false;
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '"') {
        // Quotes only switch the state, so they may open in the middle of a parameter, and blanks
        // inside them do not end it. An unclosed quote runs to the end of the text.
        quoted = !quoted;
        if (!RemoveQuotes) param += c;
        ++pos;
        continue;
      }
      if (!quoted && static_cast<unsigned char>(c) <= 32) break;
      param += c;
      ++pos;
    }
    if (param.empty()) return "";
  }
  return param;
}

std::string SearchNormalizedFullPath(const InspectedSystem& system, const std::string& AFileName, uint32_t Access,
                                     bool SelectFileExtension) {
  const std::string path = Expand(system, AFileName, Access);
  if (HasDrive(system, path)) {
    const std::string found = WithExtension(system, path, SelectFileExtension);
    // A drive path that matches no file comes back expanded, unlike a bare name, which comes back
    // as given.
    return found.empty() ? path : found;
  }
  std::vector<std::string> dirs;
  if (Windows(system)) {
    // These two go in front of PATH because the first folder holding the file wins.
    dirs.push_back((Access & kAccessWow64_32Key) ? System32Of(system) : Folder(system, KnownFolder::kSystem));
    dirs.push_back(Folder(system, KnownFolder::kWindows));
  }
  const std::string path_var = system.files().Environment("PATH").value_or("");
  const char sep = Windows(system) ? ';' : ':';
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(sep, start);
    if (end == std::string::npos) end = path_var.size();
    const std::string dir = Trimmed(path_var.substr(start, end - start));
    // PATH entries get the same expansion and 32-bit redirection as the name itself.
    if (!dir.empty()) dirs.push_back(Expand(system, dir, Access));
    start = end + 1;
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const std::string found = WithExtension(system, Join(system, dir, path), SelectFileExtension);
    if (!found.empty()) return found;
  }
  return AFileName;
}

// 1. Clear `sl`; an empty command line gives false.
// 2. A line without quotes is first tried whole, as one quoted parameter.
// 3. Parameters from 0 (with IncludeParam0) or 1 up to 20: a quoted one is
//    the text between its quotes; it is resolved and added when it exists;
//    an unquoted one that does not exist is split at , ; / & | and each
//    piece is tried (after , ; or / the next piece is skipped). A parameter
//    that adds nothing ends the walk: the whole line is added, false.
// 4. The whole line when nothing was added; true with IncludeParam0, else
//    whether more than one file was found.
bool GetFilesFromParams(const InspectedSystem& system, const std::string& aPath, std::vector<std::string>& sl,
                        uint32_t aAccess, bool IncludeParam0) {
  sl.clear();
  if (aPath.empty()) return false;
  if (aPath.find('"') == std::string::npos) {
    // The added quotes keep the recursion to one level. Success means exactly one file, the whole
    // line, so the answer is true only with IncludeParam0, though `sl` is filled either way.
    if (GetFilesFromParams(system, "\"" + aPath + "\"", sl, aAccess, true)) return IncludeParam0;
    // The failed attempt left the quoted line in the list.
    sl.clear();
  }
  auto add_if_file = [&](const std::string& name) {
    const std::string resolved = SearchNormalizedFullPath(system, name, aAccess, true);
    // The search returns a name even when it found nothing, so existence has to be checked again.
    if (!IsFile(system, resolved)) return false;
    sl.push_back(resolved);
    return true;
  };
  for (int index = IncludeParam0 ? 0 : 1; index <= 20; ++index) {
    std::string param = GetParams(aPath, index, false);
    if (param.empty()) break;
    const bool quoted = param[0] == '"';
    if (quoted) {
      const size_t close = param.find('"', 1);
      // The text starts after the opening quote, hence the length close - 1: for "a b" the closing
      // quote is at 4 and 3 characters are kept. Anything after the closing quote is dropped.
      param = param.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t before = sl.size();
    if (!add_if_file(param) && !quoted) {
      bool skip = false;
      size_t start = 0;
      // Runs one step past the end so that the last piece is handled like those before a
      // separator. With "x.dll,Entry", "x.dll" is tried and "Entry" skipped; with "a.exe|b.exe"
      // both are tried.
      for (size_t i = 0; i <= param.size(); ++i) {
        const char c = i < param.size() ? param[i] : '\0';
        if (i < param.size() && !std::strchr(",;/&|", c)) continue;
        if (skip) {
          skip = false;
        } else {
          add_if_file(param.substr(start, i - start));
          skip = c == ',' || c == ';' || c == '/';
        }
        start = i + 1;
      }
    }
    // Stops only while the list is still empty; once a file has been found, a parameter that names
    // none is passed over.
    if (sl.size() == before && sl.empty()) {
      sl.push_back(aPath);
      return false;
    }
  }
  // Reached with an empty list when there was no parameter to look at, such as a line of one
  // parameter without IncludeParam0.
  if (sl.empty()) sl.push_back(aPath);
  return IncludeParam0 ? true : sl.size() > 1;
}

std::string TrimParam(const InspectedSystem& system, const std::string& AFileName, uint32_t aAccess,
                      bool CheckFileExistence) {
  std::string s = Trimmed(AFileName);
  // Options go first, so that a quoted path followed by " /s" is left as just the quoted path for
  // the step below.
  for (size_t p; (p = s.find(" /")) != std::string::npos;) s = Trimmed(s.substr(0, p));
  for (size_t p; (p = s.find(" \"")) != std::string::npos;) s = Trimmed(s.substr(0, p));
  if (!s.empty() && s[0] == '"') {
    s = s.substr(1);
    const size_t close = s.find('"');
    if (close != std::string::npos) s = s.substr(0, close);
  } else if (CheckFileExistence && !IsFile(system, s)) {
    // Tries the text before each blank, shortest first: "C:\Program Files\a.exe -x" is tried as
    // "C:\Program", then as "C:\Program Files\a.exe". The search only confirms a match; the piece
    // is kept as written, without any folder or extension the search added.
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == ' ' && IsFile(system, SearchNormalizedFullPath(system, s.substr(0, i), aAccess, true))) {
        s = s.substr(0, i);
        break;
      }
  }
  if (Windows(system))
    for (char& c : s)
      if (c == '/') c = '\\';
  return Trimmed(s);
}

std::string NormalizeServiceFileName(const InspectedSystem& system, const std::string& AFileName) {
  if (AFileName.empty()) return AFileName;
  std::string s = AFileName;
  // An opening quote is stepped over and kept. compare() shortens its range at the end of the
  // string, so a text shorter than the prefix simply does not match.
  const size_t p = s[0] == '"' ? 1 : 0;  // zero-based
  if (s.compare(p, 4, "\\??\\") == 0) s.erase(p, 4);
  // Runs after the first prefix is gone, so a text carrying both is handled. With C:\Windows,
  // "\systemroot\drivers\a.sys" becomes "C:\Windows\drivers\a.sys".
  if (s.compare(p, 12, "\\systemroot\\") == 0) s.replace(p, 12, Folder(system, KnownFolder::kWindows) + "\\");
  return s;
}

namespace {

// A folder of the machine's shared profile (C:\Users\Public), which the
// system names by its environment.
std::string PublicFolder(const InspectedSystem& system, const char* below) {
  auto pub = system.files().Environment("PUBLIC");
  if (!pub || pub->empty()) {
    const std::string windows = Folder(system, KnownFolder::kWindows);
    // Without the variable the folder is placed on the Windows drive; with no drive letter to
    // take, the result is empty and the macro stays in the text.
    if (windows.size() < 2 || windows[1] != ':') return "";
    pub = windows.substr(0, 2) + "\\Users\\Public";
  }
  return *pub + "\\" + below;
}

std::string CommonAppDataBelow(const InspectedSystem& system, const char* below) {
  const std::string common = Folder(system, KnownFolder::kCommonAppData);
  return common.empty() ? "" : common + "\\" + below;
}

}  // namespace

std::string ExpandPathMacros(const InspectedSystem& system, const std::string& text) {
  if (text.find('%') == std::string::npos) return LowerText(text);  // the usual case: no macro at all
  using K = KnownFolder;
  // The table holds functions, so the system is asked for a folder only when its macro occurs in
  // the text.
  auto folder = [&](K k) { return Folder(system, k); };
  const auto sysdrive = [&]() -> std::string {
    const std::string windows = folder(K::kWindows);
    return windows.size() >= 2 && windows[1] == ':' ? windows.substr(0, 2) : "";
  };
  // In the order they are tried: longer macros before the ones they contain.
  const std::pair<const char*, std::function<std::string()>> macros[] = {
      {"%commondoc%", [&] { return PublicFolder(system, "Documents"); }},
      {"%localappdata%", [&] { return folder(K::kLocalAppData); }},
      {"%commonstartmenu%", [&] { return CommonAppDataBelow(system, "Microsoft\\Windows\\Start Menu"); }},
      {"%commonappdata%", [&] { return folder(K::kCommonAppData); }},
      {"%commonfavorites%", [&] { return PublicFolder(system, "Favorites"); }},
      {"%commondesktopdir%", [&] { return PublicFolder(system, "Desktop"); }},
      {"%desktopdir%", [&] { return folder(K::kDesktop); }},
      {"%commonprograms%", [&] { return CommonAppDataBelow(system, "Microsoft\\Windows\\Start Menu\\Programs"); }},
      {"%commonstartup%", [&] { return folder(K::kCommonStartup); }},
      {"%mydoc%", [&] { return folder(K::kDocuments); }},
      {"%profile%", [&] { return folder(K::kProfile); }},
      {"%programfiles%", [&] { return folder(K::kProgramFiles); }},
      {"%systemdir%", [&] { return folder(K::kSystem); }},
      {"%systemroot%", [&] { return folder(K::kWindows); }},
      {"%windir%", [&] { return folder(K::kWindows); }},
      {"%commondir%", [&] { return folder(K::kCommonFiles); }},
      {"%appdata%", [&] { return folder(K::kAppData); }},
      {"%desktop%", [&] { return folder(K::kDesktop); }},
      {"%favorites%", [&] { return folder(K::kFavorites); }},
      {"%userprofile%", [&] { return folder(K::kProfile); }},
      {"%temp%", [&] { return folder(K::kTemp); }},
      {"%tempdir%", [&] { return folder(K::kTemp); }},
      {"%startmenu%", [&] { return folder(K::kStartMenu); }},
      {"%program%", [&] { return folder(K::kPrograms); }},
      {"%programs%", [&] { return folder(K::kPrograms); }},
      {"%sysdrive%", sysdrive},
  };
  // Lower-casing comes first because the macros are matched in lower case, and doing it later
  // would change the folders put in: "%WinDir%\System32" gives "C:\Windows\system32".
  std::string out = LowerText(text);
  for (const auto& [macro, value] : macros) {
    const size_t at = out.find(macro);
    if (at == std::string::npos) continue;
    const std::string replacement = value();
    if (replacement.empty()) continue;  // the system has no such folder
    std::string result;
    size_t from = 0;
    for (size_t hit = at; hit != std::string::npos; hit = out.find(macro, from)) {
      result += out.substr(from, hit - from) + replacement;
      // The search goes on behind the macro just replaced, so inserted text is not scanned again
      // for the same macro. Macros later in the table do see it.
      from = hit + std::strlen(macro);
    }
    out = result + out.substr(from);
  }
  return out;
}

std::string ResolveFilePath(const InspectedSystem& system, const std::string& text) {
  if (text.empty()) return "";
  const std::string expanded = ExpandPathMacros(system, text);
  if (IsFile(system, expanded)) return expanded;
  // Looks at the expanded text, so "%windir%\gone.exe" is returned with its folder filled in even
  // though no such file exists.
  if (expanded.find(":\\") != std::string::npos) return expanded;
  for (const KnownFolder f : {KnownFolder::kWindows, KnownFolder::kSystem}) {
    const std::string dir = Folder(system, f);
    if (dir.empty()) continue;
    // Uses the text as given, not its expanded form.
    const std::string candidate = dir + "\\" + text;
    if (IsFile(system, candidate)) return candidate;
  }
  return LowerText(text);
}

std::string StripCommandOptions(const std::string& text) {
  std::string out = text;
  // Any "/" cuts, with or without a blank before it, while a dash needs one: "my-tool.exe -k net"
  // becomes "my-tool.exe".
  if (const size_t slash = out.find('/'); slash != std::string::npos) out.erase(slash);
  out = Trimmed(out);
  if (const size_t dash = out.find(" -"); dash != std::string::npos) out.erase(dash);
  return Trimmed(out);
}

std::string FirstCommandToken(const std::string& text) {
  size_t i = 0;
  // Blanks, and empty pairs of quotes, before the token.
  for (;;) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    if (i + 1 < text.size() && text[i] == '"' && text[i + 1] == '"') {
      i += 2;
      continue;
    }
    break;
  }
  std::string token;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
    // end the token.
    if (!quoted && static_cast<unsigned char>(c) <= ' ') break;
    token += c;
  }
  return token;
}

}  // namespace kv::platform
