/*
 * Applies the database's place rules, which identify a threat by where it sits and not by its
 * content. DoScan takes the rules one by one, and ScanPlace sends each either to the registry path
 * or, pattern by pattern, to the file path. File rules end in ReportPlaceFile and
 * ReportPlaceFolder, whose results tell the caller whether a finding was made; registry rules end
 * in OnRegistryPlaceFound, which first tries to treat a key as a service. Paths come in two forms
 * throughout: the inspected system's own spelling, used in findings, and the host path from
 * HostOf, used to read the disk.
 */
#include "scan/system/place_scanner.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "engine/api/core.h"
#include "lib/os_path.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "platform/command_line.h"
#include "remedy/quarantine_content.h"
#include "scan/system/registry_reading.h"
#include "scan/virus_checker.h"

namespace kv {
namespace fs = std::filesystem;
using platform::RegRoot;
using namespace system_scan;

namespace {

// Every system kind except the local host is handled as Windows, which decides the separators and
// whether path macros are expanded.
bool Windows(const platform::InspectedSystem& s) { return s.Kind() != platform::SystemKind::kLocalHost; }

}  // namespace

// Walks both strings together and remembers only the latest "*". On a mismatch that star takes in
// one more character and matching resumes after it. With mask *b and name abcb, the star first
// takes "a", the first "b" uses up the mask too early, and the star then grows to "abc" so that
// the last "b" matches.
bool MatchesMask(const std::string& name, const std::string& mask) {
  // Iterative wildcard match with one backtracking point.
  size_t n = 0, m = 0, star = std::string::npos, mark = 0;
  auto same = [](char a, char b) { return LowerAscii(a) == LowerAscii(b); };
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || same(mask[m], name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // The star starts out matching nothing; `mark` holds the place in the name from which it may
      // grow.
      star = m++;
      mark = n;
    } else if (star != std::string::npos) {
      // Going back only to the latest star is enough, since an earlier star could gain nothing by
      // taking more.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // The name is used up here, and stars left in the mask may match nothing; anything else left
  // over means no match.
  return m == mask.size();
}

// Works by prefix tests on a normalised key, going from special subtrees to the general rule that
// the rest of SOFTWARE has its own 32-bit view. For the local machine,
// Software\Microsoft\Windows\CurrentVersion\Run is in no list of shared keys and gives true, while
// its sibling App Paths gives false when `windows7` is set.
bool IsRedirectedKey(RegRoot root, const std::string& key_in, bool windows7) {
  if (key_in.empty()) return false;
  if (root != RegRoot::kLocalMachine && root != RegRoot::kCurrentUser && root != RegRoot::kClassesRoot) return false;
  std::string key = UpperAscii(key_in);
  if (key.front() != '\\') key = "\\" + key;
  if (key.back() != '\\') key += "\\";
  auto starts = [](const std::string& text, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
      if (text.rfind(p, 0) == 0) return true;
    return false;
  };
  if (key.rfind("\\SOFTWARE\\", 0) != 0) return false;
  if (key == "\\SOFTWARE\\") return root == RegRoot::kLocalMachine;
  const std::string rest = key.substr(10);
  const std::initializer_list<const char*> classes = {"CLSID\\", "DIRECTSHOW\\", "INTERFACE\\", "MEDIA TYPE\\",
                                                       "MEDIAFOUNDATION\\"};
  switch (root) {
    case RegRoot::kClassesRoot: return windows7 && starts(rest, {"CLSID\\", "INTERFACE\\"});
    case RegRoot::kCurrentUser: return windows7 && rest.rfind("CLASSES\\", 0) == 0 && starts(rest.substr(8), classes);
    default: break;
  }
  if (rest.rfind("CLASSES\\", 0) == 0) return windows7 && starts(rest.substr(8), classes);
  // Clients goes the other way from the class keys: it has a view of its own only before Windows
  // 7.
  if (rest.rfind("CLIENTS\\", 0) == 0) return !windows7;
  if (starts(rest, {"POLICIES\\", "REGISTEREDAPPLICATIONS\\"})) return false;
  if (rest.rfind("MICROSOFT\\", 0) == 0) {
    const std::string ms = rest.substr(10);
    // These Microsoft subtrees are the same key in both views, whatever the version.
    if (starts(ms, {"COM3\\", "CRYPTOGRAPHY\\CALAIS\\CURRENT\\", "CRYPTOGRAPHY\\CALAIS\\READERS\\",
                    "CRYPTOGRAPHY\\SERVICES\\", "CTF\\SYSTEMSHARED\\", "CTF\\TIP\\", "DFS\\", "DRIVER SIGNING\\",
                    "ENTERPRISECERTIFICATES\\", "EVENTSYSTEM\\", "MSMQ\\", "NON-DRIVER SIGNING\\", "OLE\\", "RAS\\",
                    "RPC\\", "SOFTWARE\\MICROSOFT\\SHARED TOOLS\\MSINFO\\", "SYSTEMCERTIFICATES\\",
                    "TERMSERVLICENSING\\", "TRANSACTIONSERVER\\",
                    "WINDOWS\\CURRENTVERSION\\CONTROL PANEL\\CURSORS\\SCHEMES\\",
                    "WINDOWS\\CURRENTVERSION\\GROUP POLICY\\", "WINDOWS\\CURRENTVERSION\\POLICIES\\",
                    "WINDOWS\\CURRENTVERSION\\SETUP\\", "WINDOWS\\CURRENTVERSION\\TELEPHONY\\LOCATIONS\\",
                    "WINDOWS NT\\CURRENTVERSION\\FONTDPI\\", "WINDOWS NT\\CURRENTVERSION\\FONTMAPPER\\",
                    "WINDOWS NT\\CURRENTVERSION\\FONTS\\", "WINDOWS NT\\CURRENTVERSION\\FONTSUBSTITUTES\\",
                    "WINDOWS NT\\CURRENTVERSION\\NETWORKCARDS\\", "WINDOWS NT\\CURRENTVERSION\\PERFLIB\\",
                    "WINDOWS NT\\CURRENTVERSION\\PORTS\\", "WINDOWS NT\\CURRENTVERSION\\PRINT\\",
                    "WINDOWS NT\\CURRENTVERSION\\PROFILELIST\\", "WINDOWS NT\\CURRENTVERSION\\TIME ZONES\\"}))
      return false;
    // Further subtrees that are shared only from Windows 7 on; on earlier systems they fall
    // through to the true below.
    if (windows7 &&
        starts(ms, {"NOTEPAD\\DEFAULTFONTS\\", "WINDOWS\\CURRENTVERSION\\APP PATHS\\",
                    "WINDOWS\\CURRENTVERSION\\EXPLORER\\AUTOPLAYHANDLERS\\",
                    "WINDOWS\\CURRENTVERSION\\EXPLORER\\DRIVEICONS\\", "WINDOWS\\CURRENTVERSION\\EXPLORER\\KINDMAP\\",
                    "WINDOWS\\CURRENTVERSION\\PREVIEWHANDLERS\\", "WINDOWS NT\\CURRENTVERSION\\CONSOLE\\",
                    "WINDOWS NT\\CURRENTVERSION\\FONTLINK\\", "WINDOWS NT\\CURRENTVERSION\\GRE_INITIALIZE\\",
                    "WINDOWS NT\\CURRENTVERSION\\IMAGE FILE EXECUTION OPTIONS\\",
                    "WINDOWS NT\\CURRENTVERSION\\LANGUAGE PACK\\"}))
      return false;
    return true;
  }
  return true;
}

namespace {

// Collects the base records first and then the add-on ones. A record that cannot be fetched is
// left out. The list holds bare pointers and owns nothing, so the records must outlive it.
std::vector<const TPlaceItemRec*> AllPlaces() {
  std::vector<const TPlaceItemRec*> out;
  for (uint32_t i = 0, n = TVirusChecker::GetPlaceBaseAmount(); i < n; ++i) {
    const TPlaceItemRec* p = nullptr;
    if (TVirusChecker::GetPlaceBase(i, &p) && p) out.push_back(p);
  }
  for (uint32_t i = 0, n = TVirusChecker::GetPlaceAddonAmount(); i < n; ++i) {
    const TPlaceItemRec* p = nullptr;
    if (TVirusChecker::GetPlaceAddon(i, &p) && p) out.push_back(p);
  }
  return out;
}

// The patterns of a file or folder place: its path, the other users' and
// the 32-bit programs' forms.
std::vector<std::string> PatternsOf(const TPlaceItemRec& place) {
  std::vector<std::string> out;
  auto lines = [&](const char* text) {
    // One field can hold several patterns, one to a line; a null field counts as empty, and blank
    // lines are dropped.
    std::stringstream in(text ? text : "");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
  };
  lines(place.item);
  for (uint32_t i = 0; i < place.item_list_count; ++i) lines(place.item_list[i]);
  lines(place.item86);
  return out;
}

}  // namespace

std::string TPlaceScanner::NameOf(const TPlaceItemRec& place) const { return TVirusChecker::IndexMaskToName(place.mask); }

std::vector<std::string> TPlaceScanner::ListObjects() {
  std::vector<std::string> out;
  for (const TPlaceItemRec* place : AllPlaces()) {
    // Kind 0 is a registry rule, listed as root\key with ":value" added when the rule names one;
    // the other kinds are listed by their patterns.
    if (place->kind == 0) {
      out.push_back(RootKeyToString(static_cast<RegRoot>(place->key)) + "\\" + (place->item ? place->item : "") +
                    (place->reg_value && *place->reg_value ? std::string(":") + place->reg_value : ""));
    } else {
      for (const auto& pattern : PatternsOf(*place)) out.push_back(pattern);
    }
  }
  return out;
}

void TPlaceScanner::DoScan() {
  for (const TPlaceItemRec* place : AllPlaces()) {
    CheckPaused();
    // A rule that throws is reported and the next one still runs; the stop request is looked at
    // after each rule.
    try {
      ScanPlace(*place);
    } catch (const std::exception& e) {
      DoException(e.what(), place->item ? place->item : "", "Place");
    }
    if (Terminated()) return;
  }
}

void TPlaceScanner::ScanPlace(const TPlaceItemRec& place) {
  if (place.kind == 0) {
    SetCurrentObject(RootKeyToString(static_cast<RegRoot>(place.key)) + (place.item ? place.item : ""));
    ScanRegistryPlace(place);
    return;
  }
  for (const auto& pattern : PatternsOf(place)) {
    SetCurrentObject(pattern);
    try {
      ScanFilePlace(place, pattern);
    } catch (const std::exception&) {
      // one pattern's failure does not end the place
    }
  }
}

// Splits the pattern at its last separator, so c:\temp\*.exe looks in c:\temp for *.exe. Kind 1
// matches files directly in that folder; the other kinds match subfolders by name and report
// everything beneath them. Only the last part is matched as a mask.
void TPlaceScanner::ScanFilePlace(const TPlaceItemRec& place, const std::string& pattern) {
  const bool windows = Windows(system_);
  const size_t cut = pattern.find_last_of(windows ? "\\/" : "/");
  // A pattern without a separator names no folder to look in.
  if (cut == std::string::npos) return;
  // Linux paths keep their case; Windows paths are expanded as the
  // registry's are.
  std::string folder = windows ? platform::ExpandPathMacros(system_, pattern.substr(0, cut)) : pattern.substr(0, cut);
  // Findings are named as the volume spells them (the rule's text is lower
  // case), so that a restore on a case-sensitive copy of the volume lands
  // where the file was.
  if (auto spelled = system_.files().LongPathName(folder)) folder = *spelled;
  const std::string mask = pattern.substr(cut + 1);
  const char delimiter = windows ? '\\' : '/';
  const std::string host = HostOf(folder);
  std::error_code ec;
  // A folder that has no host path or does not exist on this system is the usual case for a rule,
  // not an error.
  if (host.empty() || !fs::is_directory(Utf8Path(host), ec)) return;
  if (place.kind == 1) {
    // The iterator is stepped through the error code, so a folder that cannot be read ends the
    // loop instead of throwing.
    for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && MatchesMask(name, mask)) CheckPlaceFile(place, folder + delimiter + name);
    }
    return;
  }
  // An ignored parent folder shields all its matching subfolders from this rule.
  if (IsIgnored(TThreatCategory::tcFolder, folder, "")) return;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A link to a folder is passed over, because the files behind it lie outside the place the
    // rule describes.
    if (!it->is_directory(ec) || it->is_symlink(ec) || !MatchesMask(name, mask)) continue;
    const std::string sub = folder + delimiter + name;
    if (IsIgnored(TThreatCategory::tcFolder, sub, "")) continue;
    // Stays true only while each file found below is reported. One file that is ignored or already
    // in the scan cache keeps the folder itself from being reported, since removing the folder
    // would take that file too.
    bool all = true;
    std::error_code walk_ec;
    for (auto f = fs::recursive_directory_iterator(it->path(), walk_ec);
         !walk_ec && f != fs::recursive_directory_iterator(); f.increment(walk_ec)) {
      if (!f->is_regular_file(walk_ec)) continue;
      std::string relative = fs::relative(f->path(), it->path(), walk_ec).string();
      // On a host that separates with "/" the relative path has to be turned into the Windows form
      // before it is joined to the finding's path.
      if (windows) std::replace(relative.begin(), relative.end(), '/', '\\');
      // The call stands before `all &&` on purpose: the other way round, the first unreported file
      // would stop the remaining ones from being reported.
      all = ReportPlaceFile(place, sub + delimiter + relative) && all;
    }
    // The folder follows its files in the order of findings. A folder with no files in it also
    // gets here with `all` still true.
    if (all) ReportPlaceFolder(place, sub);
  }
}

// An ordinary file is reported as it is. For a .lnk the rule is applied to the file it points to,
// because the shortcut is only the way to it.
void TPlaceScanner::CheckPlaceFile(const TPlaceItemRec& place, const std::string& file) {
  const std::string host = HostOf(file);
  std::error_code ec;
  if (host.empty() || !fs::exists(Utf8Path(host), ec)) return;
  if (LowerText(PathUtf8(Utf8Path(host).extension())) != ".lnk") {
    ReportPlaceFile(place, file);
    return;
  }
  const std::string target = system_.files().ShortcutTarget(file);
  // The shortcut is reported second, and only when its target was; a target that is ignored or
  // cached leaves the shortcut alone.
  if (!target.empty() && ReportPlaceFile(place, target))
    DoFound(std::make_unique<TThreatFileItem>(file, NameOf(place), 5, &system_.files()));
}

// Returns true only when a finding was made, which ScanFilePlace and CheckPlaceFile use to decide
// about the folder or the shortcut.
bool TPlaceScanner::ReportPlaceFile(const TPlaceItemRec& place, const std::string& file) {
  const std::string host = HostOf(file);
  // The cache is keyed by the host path, or by the path as given when there is none; the ignored
  // case below must store the same key for this test to find it.
  if (IsInScanCache(host.empty() ? file : host)) return false;
  if (IsIgnored(TThreatCategory::tcFile, file, "")) {
    AddToScanCache(host.empty() ? file : host);
    return false;
  }
  DoFound(std::make_unique<TThreatFileItem>(file, NameOf(place), 5, &system_.files()));
  return true;
}

// Follows the same steps as ReportPlaceFile, with the folder category for the ignore list and a
// folder item as the finding.
bool TPlaceScanner::ReportPlaceFolder(const TPlaceItemRec& place, const std::string& folder) {
  const std::string host = HostOf(folder);
  if (IsInScanCache(host.empty() ? folder : host)) return false;
  if (IsIgnored(TThreatCategory::tcFolder, folder, "")) {
    AddToScanCache(host.empty() ? folder : host);
    return false;
  }
  DoFound(std::make_unique<TThreatFolderItem>(folder, NameOf(place), 5, &system_.files()));
  return true;
}

// Looks the rule up in each registry view that applies, and leaves the final check that a key or
// value exists to OnRegistryPlaceFound.
void TPlaceScanner::ScanRegistryPlace(const TPlaceItemRec& place) {
  const RegRoot root = static_cast<RegRoot>(place.key);
  const std::string item = place.item ? place.item : "";
  // Accepts only the four predefined roots from HKEY_CLASSES_ROOT to HKEY_USERS, and no rule
  // without a key path.
  if (item.empty() || place.key < 0x80000000u || place.key > 0x80000003u) return;
  std::vector<uint32_t> views = {0};
  // The 32-bit view is added only for keys that have one of their own; a shared key would
  // otherwise be found twice.
  if (IsRedirectedKey(root, item, true)) views.push_back(kAccess32);
  const uint8_t mode = place.mask[8];  // the detection kind selects how the key is matched
  const std::string wanted = place.reg_value ? place.reg_value : "";
  const bool value_pattern = wanted.find_first_of("*?") != std::string::npos;
  for (const uint32_t access : views) {
    try {
      const auto& reg = system_.registry();
      // Handles the value half of a rule for one key. A literal name is passed on untested, while
      // a name with wildcards is matched against the key's value names, giving one call for each
      // match.
      auto values_of = [&](const std::string& key) {
        if (!value_pattern) {
          OnRegistryPlaceFound(place, access, key, wanted);
          return;
        }
        if (const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), ViewOf(access)))
          for (const auto& name : k->ValueNames())
            if (MatchesMask(name, wanted)) OnRegistryPlaceFound(place, access, key, name);
      };
      // These modes allow wildcards in the last part of the key: for software\foo\bar* the subkeys
      // of software\foo are matched against bar*. Wildcards further up are not expanded.
      if (mode == 14 || mode == 17) {
        if (item.find_first_of("*?") == std::string::npos) {
          values_of(item);
        } else {
          const size_t cut = item.find_last_of('\\');
          const std::string parent = cut == std::string::npos ? "" : item.substr(0, cut);
          const std::string mask = cut == std::string::npos ? item : item.substr(cut + 1);
          if (const auto k = reg.OpenKey(root, platform::RegistryKeyPath(parent), ViewOf(access)))
            for (const auto& sub : k->SubKeyNames())
              if (MatchesMask(sub, mask)) values_of(parent + "\\" + sub);
        }
      } else if (mode == 13 || mode == 16) {
        // These modes take the key path literally and hand on the value name as written, without
        // expanding a pattern in it.
        if (reg.OpenKey(root, platform::RegistryKeyPath(item), ViewOf(access))) OnRegistryPlaceFound(place, access, item, wanted);
      }
    } catch (const std::exception&) {
      // a view's failure ends that view only
    }
  }
}

// Makes the finding that fits the rule: item kind 1 reports the whole key, kind 2 a single value
// if it is present. The key is opened again here because a caller may pass one it has not tested.
void TPlaceScanner::OnRegistryPlaceFound(const TPlaceItemRec& place, uint32_t access, const std::string& key,
                                         const std::string& value) {
  const RegRoot root = static_cast<RegRoot>(place.key);
  const auto k = system_.registry().OpenKey(root, platform::RegistryKeyPath(key), ViewOf(access));
  if (!k) return;
  if (place.reg_item_kind == 1) {
    // A key that is a service is settled by CheckServicePlace; only when that returns false is it
    // reported as a plain key.
    if (!CheckServicePlace(place, key))
      DoFound(std::make_unique<TThreatRegKeyItem>(access & kAccess32, root, platform::RegistryKeyPath(key), NameOf(place), 5,
                                                  &system_.registry()));
  } else if (place.reg_item_kind == 2) {
    if (k->Value(value))
      DoFound(std::make_unique<TThreatRegNameItem>(access & kAccess32, root, platform::RegistryKeyPath(key), value, NameOf(place), 5,
                                                   &system_.registry()));
  }
}

// Returns true when the key was handled as a service, even if its file is on the white list and
// nothing was reported. False means the caller should report the key itself.
bool TPlaceScanner::CheckServicePlace(const TPlaceItemRec& place, const std::string& key) {
  if (static_cast<RegRoot>(place.key) != RegRoot::kLocalMachine) return false;
  std::string k = key.empty() || key[0] != '\\' ? "\\" + key : key;
  const std::string prefix = "\\system\\currentcontrolset\\services\\";
  if (LowerAscii(k).rfind(prefix, 0) != 0) return false;
  std::string name = k.substr(prefix.size());
  while (!name.empty() && name.back() == '\\') name.pop_back();
  // The key must be the service itself: a deeper one such as Foo\Parameters is left to the plain
  // key finding.
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  try {
    const auto& reg = system_.registry();
    const std::string service = std::string(kServicesKey) + "\\" + name;
    const auto sk = reg.OpenKey(RegRoot::kLocalMachine, service);
    const auto image_value = sk ? sk->Value("ImagePath") : std::nullopt;
    std::string image = image_value ? RawText(*image_value) : "";
    // svchost.exe is a shared host, and the service's own code is in the DLL named under
    // Parameters. Judging the host file would say nothing about the service; without a ServiceDll
    // the image path stays.
    if (image.find("\\svchost.exe -k ") != std::string::npos)
      if (const auto params = reg.OpenKey(RegRoot::kLocalMachine, service + "\\Parameters"))
        if (const auto dll = params->Value("ServiceDll")) image = RawText(*dll);
    std::vector<std::string> files;
    platform::GetFilesFromParams(system_, platform::NormalizeServiceFileName(system_, image), files, 0, true);
    // With no file to judge, the white list cannot clear the service, so the key is reported
    // instead.
    if (files.empty() || !FileExists(files.front())) return false;
    const std::string file = files.front();
    // An image that cannot be read is not known to the white list.
    const auto digest = DigestOfFile(HostOf(file));
    if (!digest || !TVirusChecker::IsWhite(digest->md5.data(), static_cast<int64_t>(digest->size)))
      DoFound(std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, platform::RegistryKeyPath(key), file,
                                                   name, NameOf(place), 5, &system_.registry()));
    // Also reached for a white-listed file, which keeps the caller from reporting that service's
    // key.
    return true;
  } catch (const std::exception& e) {
    // A failure is sent on and then treated as "not a service", so the place still yields a key
    // finding.
    TReportError::Send(e, "-IsService");
    return false;
  }
}

}  // namespace kv
