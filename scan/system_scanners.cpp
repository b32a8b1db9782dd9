/*
 * Walks the places from which programs start or hook into the system and raises findings for the
 * files, folders, registry entries and processes it judges bad. The scanners of processes,
 * autoruns, services, classes and Winsock providers work out a path and hand it to Detected, which
 * maps it to this machine, consults the scan cache and keeps the identity of a detected file for
 * StampFound. The hacks and places scanners judge by registry values or by location instead.
 * Exceptions are caught per object or group, so one bad entry does not end a scan.
 */
#include "scan/system_scanners.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "engine/api/core.h"
#include "lib/md5.h"
#include "remedy/quarantine_content.h"
#include "lib/report_error.h"
#include "lib/os_path.h"
#include "lib/shell_link.h"
#include "lib/str_utils.h"
#include "platform/command_line.h"
#include "scan/virus_checker.h"

namespace kv {
namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegView;
using platform::RegType;

namespace {

// Serves as flag and as switch: an access of zero means the default view, so the code below tests
// access for truth to mark 32-bit entries in listings and masks it with this constant when it goes
// into a finding.
constexpr uint32_t kAccess32 = kKeyWow64_32Key;
const char* const kBhoKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
const char* const kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// The two passes of the registry scanners: the system's own view, then the
// 32-bit one.
constexpr uint32_t kPasses[] = {0, kAccess32};

// A value's data as UTF-16 text up to its first zero character, whatever
// its type (as the native enumeration hands it over).
std::string RawText(const platform::RegValue& v) {
  std::u16string text;
  // Two bytes make one character, low byte first, so 43 00 3A 00 gives "C:". The bound i + 1 keeps
  // a lone last byte from being read as half a character, and a value without data gives an empty
  // string.
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return Utf16ToUtf8(text);
}

bool IsText(const platform::RegValue& v) { return v.type == RegType::kString || v.type == RegType::kExpandString; }

// A string value, or nullopt when the key or value is missing or not text.
std::optional<std::string> ReadString(const platform::Registry& reg, RegRoot root, const std::string& key,
                                      const std::string& name, RegView view = RegView::kDefault) {
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), view);
  if (!k) return std::nullopt;
  const auto v = k->Value(name);
  if (!v || !IsText(*v)) return std::nullopt;
  return platform::RegValueText(*v);
}

std::optional<int32_t> ReadInteger(const platform::Registry& reg, RegRoot root, const std::string& key,
                                   const std::string& name) {
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), RegView::kDefault);
  if (!k) return std::nullopt;
  const auto v = k->Value(name);
  // The size is tested ahead of the four indexed reads below, so a DWORD value stored with fewer
  // or more bytes counts as absent instead of being read past its end.
  if (!v || v->type != RegType::kDword || v->data.size() != 4) return std::nullopt;  // wrong type: the check ends
  // Bytes run from low to high: 01 00 00 00 gives 1 and FF FF FF FF gives -1. The top byte is made
  // unsigned first, because shifting it by 24 as an int could run into the sign bit.
  return static_cast<int32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24);
}

RegView ViewOf(uint32_t access) { return ViewOfAccess(access); }

// ScanFilePlace takes its separators, macro expansion and path spelling from this answer: the
// local host is handled with "/" paths, and every other kind of system with Windows paths.
bool Windows(const platform::InspectedSystem& s) { return s.Kind() != platform::SystemKind::kLocalHost; }

}  // namespace

// ---- the shared part ----

TSystemScanner::TSystemScanner(const platform::InspectedSystem& system)
    : Check([this](const std::string& file, std::string& name, int32_t options) {
        // The verdict in result is dropped here. The digest goes into last_md5_ of the scanner
        // that built the lambda, which is how Detected gets it although the Check signature has no
        // room for it. A Check put in from outside leaves the digest as Detected zeroed it.
        uint8_t result = 0;
        return TVirusChecker::CheckFile(file, name, options, result, nullptr, last_md5_.data());
      }),
      system_(system) {}

std::string TSystemScanner::HostOf(const std::string& path) const {
  if (path.empty()) return "";
  const auto host = system_.files().HostPath(path);
  return host ? PathUtf8(*host) : "";
}

bool TSystemScanner::FileExists(const std::string& path) const {
  const std::string host = HostOf(path);
  // The error_code form answers false for a path that cannot be examined instead of throwing.
  // CheckExeShellKey depends on that: it probes text taken from the registry, and an exception
  // would cost it the key finding that follows.
  std::error_code ec;
  return !host.empty() && fs::is_regular_file(Utf8Path(host), ec);
}

// Refuses in order of cost: a path with no place on this machine, then one that is no regular file
// when that was asked for, then one already in the cache. False can therefore mean clean or never
// examined, and on these early returns name keeps what the caller had in it.
bool TSystemScanner::Detected(const std::string& path, std::string& name, bool use_cache, bool only_existing) {
  const std::string host = HostOf(path);
  if (host.empty()) return false;
  std::error_code ec;
  if (only_existing && !fs::is_regular_file(Utf8Path(host), ec)) return false;
  if (use_cache && IsInScanCache(host)) return false;
  name.clear();
  // Zeroed before the check, so that a check which computes no digest cannot leave the previous
  // file's digest to be stored with this one.
  last_md5_.fill(0);
  const bool detected = Check(host, name, ScanOptions) == 1;
  // Only a file that was not detected is entered here. Entering a detected one would make the next
  // service or class that names it return false above and lose its own finding.
  if (!detected && use_cache) AddToScanCache(host);
  // The identity is taken straight after the check and kept under the host path, so StampFound can
  // describe the object that was judged even if something else lies at that path by the time the
  // finding is raised.
  if (detected) checked_[host] = IdentityOf(Utf8Path(host), last_md5_);
  return detected;
}

// Chooses by the threat's type: folders first, then files other than process images. A threat that
// is neither stays unstamped, and an identity that is already present is kept.
void TSystemScanner::StampFound(TThreatBaseItem& threat) {
  if (auto* folder = dynamic_cast<TThreatFolderItem*>(&threat)) {
    const std::string host = HostOf(folder->Path);
    if (!folder->Checked) folder->Checked = host.empty() ? FileIdentity{} : IdentityOf(Utf8Path(host));
    return;
  }
  auto* file = dynamic_cast<TThreatFileItem*>(&threat);
  // A process is ended, not deleted: its image is a file finding of its own.
  if (!file || file->Checked || dynamic_cast<TThreatMemoryItem*>(file)) return;
  const std::string host = HostOf(file->FileName);
  if (host.empty()) {
    // An empty identity still sets Checked, which marks the finding as stamped although there is
    // no object on this machine to describe. Left unset, it would look like a finding that was
    // never stamped.
    file->Checked = FileIdentity{};
    return;
  }
  if (const auto it = checked_.find(host); it != checked_.end()) {
    file->Checked = it->second;
    return;
  }
  // Named otherwise than when it was checked (an 8.3 alias written out):
  // the check's identity when the object is the same one.
  const FileIdentity now = IdentityOf(Utf8Path(host));
  // The map has to be walked whole because its keys are paths, while the match sought is between
  // objects. It holds detected files only, so the walk grows with the number of detections and not
  // with the number of files examined.
  for (const auto& [path, seen] : checked_)
    if (seen.SameObject(now)) {
      file->Checked = seen;
      return;
    }
  file->Checked = now;  // not checked by content (a place rule): as it is now
}

// ---- hacks ----

namespace {

// Entry i names the check at index i of groups in DoScan, whose loop is bounded by that other
// array, so both must keep the same order and length. The texts serve as current object, as error
// context and as the output of ListObjects.
const char* const kGroups[] = {"Internet Explorer's start-menu command", "proxy on this machine",
                               "program associations of .exe", "shell commands of .exe", "policy values"};

// The field good has two uses in CheckPolicyValue: a value equal to it raises no finding, and
// otherwise it is handed to the finding along with the key and value name.
struct PolicyRow {
  RegRoot root;
  const char* key;
  const char* value;
  int32_t good;
};
const char* const kGpoSystem =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects\\LocalUser\\Software\\Microsoft\\Windows\\"
    "CurrentVersion\\Policies\\System";
const char* const kPolicySystem = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// The finding's name is built from the value name alone, so rows that differ only in root or key
// share it: the three EnableLUA rows all give Hack.EnableLUA. A new row needs no other change, as
// CheckPolicyValue loops over the whole table.
const PolicyRow kPolicies[] = {
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\ActiveDesktop",
     "NoChangingWallPaper", 0},
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "NoDesktop", 0},
    {RegRoot::kCurrentUser, kGpoSystem, "DisableTaskMgr", 0},
    {RegRoot::kCurrentUser, kGpoSystem, "DisableRegistryTools", 0},
    {RegRoot::kCurrentUser, kGpoSystem, "EnableLUA", 1},
    {RegRoot::kCurrentUser, kPolicySystem, "DisableTaskMgr", 0},
    {RegRoot::kCurrentUser, kPolicySystem, "DisableRegistryTools", 0},
    {RegRoot::kCurrentUser, kPolicySystem, "EnableLUA", 1},
    {RegRoot::kLocalMachine, kPolicySystem, "DisableTaskMgr", 0},
    {RegRoot::kLocalMachine, kPolicySystem, "DisableRegistryTools", 0},
    {RegRoot::kLocalMachine, kPolicySystem, "EnableLUA", 1},
    {RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Security Center", "UACDisableNotify", 0},
    {RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Security Center", "AntivirusOverride", 0},
    {RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Security Center", "FirewallOverride", 0},
    {RegRoot::kLocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\SystemRestore", "DisableSR", 0},
};

// The default value of a key that exists: its text, "" when it has none
// (or it is not text); nullopt when the key does not exist.
std::optional<std::string> DefaultOf(const platform::Registry& reg, RegRoot root, const std::string& key) {
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), RegView::kDefault);
  if (!k) return std::nullopt;
  const auto v = k->Value("");
  // An existing key without a text default gives "" and not nullopt, and callers treat the two
  // differently: nullopt ends their check, while "" is compared with the expected command and so
  // counts as a deviation.
  return v && IsText(*v) ? platform::RegValueText(*v) : "";
}

}  // namespace

std::vector<std::string> THacksScanner::ListObjects() { return {std::begin(kGroups), std::end(kGroups)}; }

void THacksScanner::DoScan() {
  const std::function<void()> groups[] = {[this] { CheckIEStartMenuCommand(); }, [this] { CheckProxy(); },
                                          [this] { CheckExeAssociation(); }, [this] { CheckExeShellKey(); },
                                          [this] { CheckPolicyValue(); }};
  // Termination and pause are looked at between groups, so a group that has started runs to its
  // end. A group that throws is reported under its own name and the next one follows.
  for (size_t i = 0; i < std::size(groups); ++i) {
    if (Terminated()) return;
    CheckPaused();
    SetCurrentObject(kGroups[i]);
    try {
      groups[i]();
    } catch (const std::exception& e) {
      DoException(e.what(), kGroups[i], "Hacks");
    }
    // Stands after the try block, so a group that failed is counted too and the progress still
    // reaches the full number of groups.
    ++fProcessedCount;
  }
}

void THacksScanner::CheckIEStartMenuCommand() {
  const auto& reg = system_.registry();
  const auto path = DefaultOf(reg, RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE");
  if (!path) return;
  // The registered program path is the yardstick for the start-menu command, and without one there
  // is nothing to compare. With c:\ie\iexplore.exe registered, the command may be exactly that
  // text, bare or in quotes and in any case. Added arguments or another program give a finding
  // that carries the lower-cased path.
  const std::string p = LowerText(*path);
  if (p.empty()) return;
  const std::string key = "SOFTWARE\\Clients\\StartMenuInternet\\IEXPLORE.EXE\\shell\\open\\command";
  const auto command = DefaultOf(reg, RegRoot::kLocalMachine, key);
  if (!command) return;
  const std::string c = LowerText(*command);
  if (c != p && c != "\"" + p + "\"")
    DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kLocalMachine, key, "", p, "Hack.AppPaths",
                                                                3, &system_.registry()));
}

void THacksScanner::CheckProxy() {
  const auto& reg = system_.registry();
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const auto enabled = ReadInteger(reg, RegRoot::kCurrentUser, key, "ProxyEnable");
  // Both conditions must hold: the proxy is switched on with exactly 1, and the server text names
  // this machine. A proxy that is configured but switched off, or one on another host, gives no
  // finding.
  if (!enabled || *enabled != 1) return;
  const auto server = ReadString(reg, RegRoot::kCurrentUser, key, "ProxyServer");
  if (!server) return;
  const std::string s = LowerText(*server);
  if (s.find("localhost") == std::string::npos && s.find("127.0.0.1") == std::string::npos) return;
  // Two findings are raised, since the setting lives in two values: the server goes with an empty
  // text and the switch with 0. Handling only one would leave a half-changed proxy setting.
  DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kCurrentUser, key, "ProxyServer",
                                                              std::string(), "Hack.ProxyServer", 3, &reg));
  DoFound(std::make_unique<TThreatRegValueItem<int32_t>>(0, RegRoot::kCurrentUser, key, "ProxyEnable", 0,
                                                          "Hack.ProxyEnabled", 3, &reg));
}

void THacksScanner::CheckExeAssociation() {
  const auto& reg = system_.registry();
  const std::string command_key = "exefile\\shell\\open\\command";
  const auto command = DefaultOf(reg, RegRoot::kClassesRoot, command_key);
  if (!command) return;
  // The usual command of the exefile class: the program's own path in quotes, then its arguments.
  // Anything put in front of it would be run in place of each program started through the
  // association, so the whole text is compared and not just searched.
  const std::string good_command = "\"%1\" %*";
  if (LowerText(*command) != good_command)
    DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kClassesRoot, command_key, "", good_command,
                                                                "Hack.ExeFile", 3, &reg));
  const auto exe = DefaultOf(reg, RegRoot::kClassesRoot, ".exe");
  if (!exe) return;
  // The extension has to point to the exefile class, or the command checked above is not the one
  // used for .exe files. A key without a text default gives "" here and is reported as well.
  if (LowerText(*exe) != "exefile")
    DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kClassesRoot, ".exe", "",
                                                                std::string("exefile"), "Hack.Exe", 3, &reg));
}

void THacksScanner::CheckExeShellKey() {
  const auto& reg = system_.registry();
  for (const RegRoot root : {RegRoot::kCurrentUser, RegRoot::kLocalMachine}) {
    // A command at this place overrides the normal start of .exe files, so its presence alone is
    // the hack, whatever it names. A root whose key is missing or whose default is not text is
    // passed by, and the other root is still looked at.
    const auto k = reg.OpenKey(root, "Software\\Classes\\.exe\\shell\\open\\command", RegView::kDefault);
    if (!k) continue;
    const auto v = k->Value("");
    if (!v || !IsText(*v)) continue;
    std::string path = platform::StripCommandOptions(LowerText(platform::RegValueText(*v)));
    // The quotes are taken off one end at a time, each after a test for empty text, because a
    // value of a single quote is already empty after the first step and back() must not be called
    // on it.
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
    if (FileExists(path))
      DoFound(std::make_unique<TThreatFileItem>(path, "Trojan.Heur.ExeStartup", 3, &system_.files()));
    // Raised even when the command's file does not exist. The finding names the shell key, two
    // levels above the command key that was read, so it covers the whole branch with the open verb
    // in it.
    DoFound(std::make_unique<TThreatRegKeyItem>(0, root, "Software\\Classes\\.exe\\shell", "Trojan.Heur.ExeStartup", 3,
                                                &reg));
  }
}

void THacksScanner::CheckPolicyValue() {
  const auto& reg = system_.registry();
  for (const auto& row : kPolicies) {
    // A value that is missing or no DWORD is not a finding. A DisableTaskMgr of 1 differs from the
    // good 0 and becomes Hack.DisableTaskMgr, and an EnableLUA of 0 differs from the good 1 in the
    // same way.
    const auto value = ReadInteger(reg, row.root, row.key, row.value);
    if (value && *value != row.good)
      DoFound(std::make_unique<TThreatRegValueItem<int32_t>>(0, row.root, row.key, row.value, row.good,
                                                              std::string("Hack.") + row.value, 3, &reg));
  }
}

// ---- processes ----

TLoadedProcesses::TLoadedProcesses(const platform::InspectedSystem& system) {
  // One source here: the system's process list (on Linux, /proc).
  for (const auto& p : system.processes().List()) {
    TProcess process;
    process.PID = p.id;
    process.ParentID = p.parent_id;
    process.ProcessName = p.name;
    process.FileName = Trim(p.image_path);
    AddProcess(process);
  }
  // Runs after the merge, so a process that was listed twice has its readable image looked up
  // once, and a name is derived from the file only when no listing supplied one.
  for (auto& p : List) {
    if (p.ProcessName.empty()) p.ProcessName = fs::path(p.FileName).filename().string();
    // The entry with PID 0 stays in the list and in the count but gets no image lookup.
    // ScanProcess returns early for it too.
    if (p.PID == 0) continue;
    // A running image can be read through the process even when its file
    // was deleted or replaced since it started.
    auto image = system.processes().ReadableImage(p.PID, p.FileName);
    // Both fields come from the same answer and must be set together: ScanProcess takes an empty
    // handle to mean that the file at FileName is the running image.
    p.FileName = std::move(image.path);
    p.ImageHandle = std::move(image.handle);
  }
}

bool TLoadedProcesses::AddProcess(const TProcess& process) {
  for (auto& p : List)
    if (p.PID == process.PID) {
      // The first entry wins and only its gaps are filled: PID 40 listed with parent 0 and later
      // with parent 1 ends as one entry with parent 1. The later entry's FileName is not taken
      // over.
      if (p.ParentID == 0) p.ParentID = process.ParentID;
      if (p.ProcessName.empty()) p.ProcessName = process.ProcessName;
      return false;
    }
  List.push_back(process);
  return true;
}

int TMemoryScanner::GetObjectCount() {
  std::unique_lock<std::mutex> hold(count_lock_);
  // The predicate is tested under the lock and again on each wake-up, so a count published before
  // this call returns at once. If the scan is ended before the listing, the answer is the initial
  // 0. The scanning thread must not ask before DoScan has set the count, or it would wait for
  // itself.
  fCountEvent.wait(hold, [this] { return counted_ || Terminated(); });
  return fCount;
}

void TMemoryScanner::DoTerminate() {
  TSystemScanner::DoTerminate();
  // Taking the lock before notifying closes a gap: a waiter that found the predicate false still
  // holds the lock until it sleeps, so the notification cannot fall between its test and its sleep
  // and be lost.
  std::lock_guard<std::mutex> hold(count_lock_);
  fCountEvent.notify_all();  // a count that will never come is not waited for
}

std::vector<std::string> TMemoryScanner::ListObjects() {
  std::vector<std::string> out;
  for (const auto& p : TLoadedProcesses(system_).List)
    out.push_back(std::to_string(p.PID) + "  " + p.ProcessName + "  " + (p.FileName.empty() ? "-" : p.FileName));
  return out;
}

void TMemoryScanner::DoScan() {
  TLoadedProcesses processes(system_);
  {
    // The count and its flag are set under one lock, so a waiter that sees counted_ also sees the
    // matching fCount. The block ends before the notification, so the woken thread does not run
    // straight into a held lock. All this happens before the first process is scanned, so progress
    // has its total early.
    std::lock_guard<std::mutex> hold(count_lock_);
    fCount = static_cast<int>(processes.List.size());
    counted_ = true;
  }
  fCountEvent.notify_all();
  for (const auto& p : processes.List) {
    if (Terminated()) break;
    CheckPaused();
    try {
      ScanProcess(p);
    } catch (const std::exception& e) {
      DoException(e.what(), p.ProcessName, "Memory");
    }
  }
}

void TMemoryScanner::ScanProcess(const TProcess& p) {
  fCurrentPID = p.PID;
  if (p.PID == 0) return;
  ++fProcessedCount;
  SetCurrentObject(p.FileName);
  if (p.FileName.empty()) return;  // a process whose image cannot be read (another user's, or gone)
  std::string name;
  bool detected;
  // An empty handle takes the normal way through Detected, so a clean program with several running
  // processes is checked once. A handle goes to Check directly, past the cache and past the map of
  // identities, since both are kept by path and the path does not stand for this image.
  if (p.ImageHandle.empty()) {
    detected = Detected(p.FileName, name, true);
  } else {
    // Read through the process; the file at its path (if any) is not this
    // image, so nothing is cached for it.
    detected = Check(p.ImageHandle, name, ScanOptions) == 1;
  }
  if (!detected) return;
  DoFound(std::make_unique<TThreatMemoryItem>(p.PID, p.FileName, name, 5));
  // The image's file is a threat of its own when it is still the image.
  if (p.ImageHandle.empty()) DoFound(std::make_unique<TThreatFileItem>(p.FileName, name, 5, &system_.files()));
}

// ---- autoruns ----

namespace {

// A root and a key below it, read by ForEachRunKey in one or both passes depending on its position
// in the table.
struct RunKey {
  RegRoot root;
  const char* key;
};
// The order matters: the second pass picks its keys by index, so a key inserted or moved here
// shifts what is read in the 32-bit view unless kPass2From and kPass2To are changed with it.
const RunKey kRunKeys[] = {
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
    {RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls"},
};
constexpr size_t kPass2From = 3;  // the 32-bit pass reads the machine's Run keys only
// One past the last index, so the second pass takes indexes 3, 4 and 5, the machine's Run, RunOnce
// and policy Run. AppCertDlls at index 6 is read in the first pass only.
constexpr size_t kPass2To = 6;

// Calls `visit(key, access)` for the keys of both passes in order, until it
// answers false.
template <typename Visit>
void ForEachRunKey(Visit&& visit) {
  // With seven keys in the first pass and three in the second, visit is called ten times unless it
  // answers false. A false leaves both loops, not just the current pass.
  for (size_t pass = 0; pass < 2; ++pass)
    for (size_t i = pass ? kPass2From : 0; i < (pass ? kPass2To : std::size(kRunKeys)); ++i)
      if (!visit(kRunKeys[i], kPasses[pass])) return;
}
constexpr size_t kMaxValues = 501;

}  // namespace

void TAutorunScanner::ScanRunKey(RegRoot root, const std::string& key, uint32_t access, bool count_only) {
  const auto& reg = system_.registry();
  const auto k = reg.OpenKey(root, key, ViewOf(access));
  if (!k) return;
  auto names = k->ValueNames();
  // The cut comes before the branch for counting, so the total and the scan handle the same number
  // of names: a key with 600 values adds 501 to the total and 501 are examined.
  if (names.size() > kMaxValues) names.resize(kMaxValues);
  if (count_only) {
    fTotalItems += static_cast<int>(names.size());
    return;
  }
  fCurrentRegKey = key;
  fAccess = access;
  for (const auto& name : names) {
    CheckPaused();
    ++fProcessedCount;
    fCurrentRegName = name;
    try {
      const auto v = k->Value(name);
      // RawText is used rather than ReadString, so a command stored under a type other than text
      // is still examined. A value that vanished since the names were listed gives an empty path
      // and only counts as processed.
      std::string path = v ? platform::ResolveFilePath(system_, RawText(*v)) : "";
      path = platform::StripCommandOptions(path);
      // Text that still begins with a quote is not usable as a path, so its first token is taken
      // instead. This comes after the options are stripped and before the test for an empty path.
      if (!path.empty() && path[0] == '"') path = platform::FirstCommandToken(path);
      if (!path.empty()) {
        SetCurrentObject(name + " - " + path);
        std::string detection;
        // The cache is left out, so a program is examined even when another scanner has already
        // passed it, and each autorun value that names a detected file gets its own registry
        // finding.
        if (Detected(path, detection, false)) {
          DoFound(std::make_unique<TThreatFileItem>(path, detection, 5, &system_.files()));
          // The file and the value that starts it are separate findings, because dealing with the
          // file alone would leave a start entry that points to nothing.
          DoFound(std::make_unique<TThreatRegNameItem>(access & kAccess32, root, fCurrentRegKey, fCurrentRegName,
                                                       detection, 5, &reg));
        }
      }
    } catch (const std::exception& e) {
      DoException(e.what(), name, "Autorun");
    }
    if (Terminated()) return;
  }
}

// One routine with three modes, so that counting, listing and scanning see the same entries:
// count_only wins over the others, a list collects text without checking anything, and with
// neither set the programs are examined.
void TAutorunScanner::ScanLinuxAutostart(bool count_only, std::vector<std::string>* list) {
  const auto& places = system_.startup();
  if (!places.Available()) return;
  const auto entries = places.List();
  if (count_only) {
    fTotalItems += static_cast<int>(entries.size());
    return;
  }
  for (const auto& a : entries) {
    if (list) {
      list->push_back(a.entry + " - " + a.program);
      continue;
    }
    if (Terminated()) return;
    CheckPaused();
    ++fProcessedCount;
    SetCurrentObject(a.entry + " - " + a.program);
    try {
      std::string detection;
      if (!Detected(a.program, detection, false)) continue;
      // The program is reported for every kind of entry. The entry's own file follows only when
      // that file is itself the start, since otherwise it may hold more than this one program.
      DoFound(std::make_unique<TThreatFileItem>(a.program, detection, 5, &system_.files()));
      // Removing the entry's file disables the start.
      if (platform::EntryFileIsTheStart(a.kind)) DoFound(std::make_unique<TThreatFileItem>(a.entry, detection, 5, &system_.files()));
    } catch (const std::exception& e) {
      DoException(e.what(), a.entry, "Autorun");
    }
  }
}

int TAutorunScanner::GetObjectCount() {
  // Reset first because ScanRunKey and ScanLinuxAutostart only add to the total, and a second
  // request would otherwise double it.
  fTotalItems = 0;
  ForEachRunKey([&](const RunKey& run, uint32_t access) {
    ScanRunKey(run.root, run.key, access, true);
    return true;
  });
  ScanLinuxAutostart(true, nullptr);
  return fTotalItems;
}

std::vector<std::string> TAutorunScanner::ListObjects() {
  std::vector<std::string> out;
  const auto& reg = system_.registry();
  ForEachRunKey([&](const RunKey& run, uint32_t access) {
    if (const auto k = reg.OpenKey(run.root, run.key, ViewOf(access)))
      for (const auto& name : k->ValueNames()) {
        const auto v = k->Value(name);
        out.push_back(RootKeyToString(run.root) + "\\" + run.key + (access ? " (32-bit)" : "") + ":" + name + " = " +
                      (v ? RawText(*v) : ""));
      }
    return true;
  });
  ScanLinuxAutostart(false, &out);
  return out;
}

void TAutorunScanner::DoScan() {
  bool ended = false;
  ForEachRunKey([&](const RunKey& run, uint32_t access) {
    // ForEachRunKey returns nothing, so the flag carries the news out of the lambda. Without it, a
    // scan ended between two keys would still go on to the autostart entries.
    if ((ended = Terminated())) return false;
    CheckPaused();
    ScanRunKey(run.root, run.key, access, false);
    return true;
  });
  if (ended) return;
  ScanLinuxAutostart(false, nullptr);
}

// ---- services ----

std::string TServiceScanner::ServiceFile(const std::string& name) const {
  const auto image = ReadString(system_.registry(), RegRoot::kLocalMachine, std::string(kServicesKey) + "\\" + name,
                                "ImagePath");
  // Expanded before anything is cut off, so that the tests on the beginning of the path see the
  // final text. A service without an image, such as a key that only holds settings, leaves here
  // with an empty path.
  std::string path = image ? platform::ExpandPathMacros(system_, *image) : "";
  if (name.empty() || path.empty()) return path;
  if (path[0] == '"') {
    path.erase(0, 1);
    // Cutting at the second quote removes it together with the arguments behind it. If the closing
    // quote is missing, the rest of the text is kept as the path.
    if (const size_t quote = path.find('"'); quote != std::string::npos) path.erase(quote);
  }
  if (path.rfind("\\??\\", 0) == 0) path.erase(0, 4);
  const std::string windows = system_.files().Folder(platform::KnownFolder::kWindows).value_or("");
  const std::string system_dir = system_.files().Folder(platform::KnownFolder::kSystem).value_or("");
  // Kernel drivers are often registered relative to the Windows folder. The 12 in the other branch
  // is the length of \systemroot\, so \systemroot\system32\x.sys keeps system32\x.sys and gets the
  // folder in front.
  if (path.rfind("system32\\", 0) == 0) path = windows + "\\" + path;
  else if (path.rfind("\\systemroot\\", 0) == 0) path = windows + "\\" + path.substr(12);
  // Compared without case: the folder's macro brings in the system's own
  // spelling ("C:\Windows\system32"), the rest is lower-cased.
  const std::string svchost = LowerText(system_dir) + "\\svchost.exe -k ";
  if (!system_dir.empty())
    if (const std::string lower = LowerText(path); lower.rfind(svchost, 0) == 0)
      path = lower.substr(svchost.size());  // a group name, no file
  return path;
}

int TServiceScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey, ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TServiceScanner::ListObjects() {
  std::vector<std::string> out;
  if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey))
    for (const auto& name : k->SubKeyNames()) out.push_back(name + " - " + ServiceFile(name));
  return out;
}

void TServiceScanner::DoScan() {
  const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kServicesKey);
  if (!k) return;
  for (const auto& name : k->SubKeyNames()) {
    if (Terminated()) return;
    CheckPaused();
    try {
      const std::string path = ServiceFile(name);
      ++fProcessedCount;
      fCurrentServiceName = name;
      SetCurrentObject(name + " - " + path);
      std::string detection;
      // The cache is used here because services can share one program. If that program is clean,
      // the later services that name it cost a lookup and not another check.
      if (!path.empty() && Detected(path, detection, true, true))
        DoFound(std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, std::string(kServicesKey) + "\\" + name,
                                                     path, name, detection, 5, &system_.registry()));
    } catch (const std::exception& e) {
      DoException(e.what(), name, "Service");
    }
  }
}

// ---- browser helpers, COM servers, Winsock providers ----

std::string ClassServerPath(const platform::InspectedSystem& system, const std::string& clsid, RegView view,
                            std::string* raw) {
  const auto& reg = system.registry();
  const std::string base = "CLSID\\" + clsid;
  // A class that is not registered in this view ends here with an empty path, and raw is not
  // written, so the caller's string keeps its earlier content.
  if (!reg.OpenKey(RegRoot::kClassesRoot, base, view)) return "";
  std::string value;
  // InstalledVersion is consulted only when the InprocServer32 key is absent. If that key exists
  // without a text default, value stays empty and the second key is not tried.
  if (const auto server = reg.OpenKey(RegRoot::kClassesRoot, base + "\\InprocServer32", view)) {
    const auto v = server->Value("");
    if (v && IsText(*v)) value = platform::RegValueText(*v);
  } else if (const auto installed = reg.OpenKey(RegRoot::kClassesRoot, base + "\\InstalledVersion", view)) {
    const auto v = installed->Value("Path");
    if (v && IsText(*v)) value = platform::RegValueText(*v);
  }
  // Handed out before the path is resolved, because TActiveXScanner compares the text as the
  // registry holds it.
  if (raw) *raw = value;
  return platform::ResolveFilePath(system, value);
}

int TBHOScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TBHOScanner::ListObjects() {
  std::vector<std::string> out;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access)))
      for (const auto& name : k->SubKeyNames())
        out.push_back(name + (access ? " (32-bit)" : "") + " - " + ClassServerPath(system_, name, ViewOf(access)));
  return out;
}

void TBHOScanner::DoScan() {
  for (const uint32_t access : kPasses) {
    const auto k = system_.registry().OpenKey(RegRoot::kLocalMachine, kBhoKey, ViewOf(access));
    if (!k) continue;
    for (const auto& name : k->SubKeyNames()) {
      if (Terminated()) return;
      CheckPaused();
      try {
        // A name that does not parse as a class identifier is skipped before its path is looked
        // up, since the finding below needs the parsed value. Such a name is not counted as
        // processed either.
        const auto guid = TGUID::FromString(name);
        if (!guid) continue;  // not a class: not a helper
        const std::string path = ClassServerPath(system_, name, ViewOf(access));
        SetCurrentObject(name + " - " + path);
        std::string detection;
        // Checked without the cache but only if the file exists. The finding holds two registry
        // places, the class and the helper's registration, because the class can be registered
        // apart from its use in the browser.
        if (!path.empty() && Detected(path, detection, false, true))
          DoFound(std::make_unique<TThreatBHOItem>(access, RegRoot::kClassesRoot, "CLSID\\" + name, path,
                                                   RegRoot::kLocalMachine,
                                                   std::string(kBhoKey) + "\\" + guid->ToString(), *guid, detection, 5,
                                                   &system_.registry()));
        ++fProcessedCount;
      } catch (const std::exception& e) {
        DoException(e.what(), name, "BHO");
      }
    }
  }
}

int TActiveXScanner::GetObjectCount() {
  int count = 0;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access)))
      count += static_cast<int>(k->SubKeyNames().size());
  return count;
}

std::vector<std::string> TActiveXScanner::ListObjects() {
  std::vector<std::string> out;
  for (const uint32_t access : kPasses)
    if (const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access)))
      for (const auto& name : k->SubKeyNames()) {
        const std::string path = ClassServerPath(system_, name, ViewOf(access));
        // Classes without a server file are left out of the listing, as DoScan has nothing to
        // check for them either.
        if (!path.empty()) out.push_back(name + (access ? " (32-bit)" : "") + " - " + path);
      }
  return out;
}

void TActiveXScanner::DoScan() {
  for (const uint32_t access : kPasses) {
    const auto k = system_.registry().OpenKey(RegRoot::kClassesRoot, "CLSID", ViewOf(access));
    if (!k) continue;
    for (const auto& name : k->SubKeyNames()) {
      CheckPaused();
      ++fProcessedCount;
      try {
        // A name that is not a class identifier keeps the previous one.
        if (const auto guid = TGUID::FromString(name)) fCurrentGUID = *guid;
        std::string raw;
        const std::string path = ClassServerPath(system_, name, ViewOf(access), &raw);
        // An exact comparison with the bare name: classes served by the system's ole32.dll are
        // passed by without a check, while a full path or another spelling goes on to Detected.
        if (raw != "ole32.dll" && !path.empty()) {
          SetCurrentObject(name + " - " + path);
          std::string detection;
          // Many classes can live in one library, so the cache spares repeated checks of a clean
          // one. A name that points to no regular file is turned away before the cache is asked.
          if (Detected(path, detection, true, true))
            DoFound(std::make_unique<TThreatActiveXItem>(access, RegRoot::kClassesRoot, "CLSID\\" + name, path,
                                                         fCurrentGUID, detection, 5, &system_.registry()));
        }
      } catch (const std::exception& e) {
        DoException(e.what(), name, "ActiveX");
      }
      if (Terminated()) return;
    }
  }
}

int TLSPScanner::GetObjectCount() { return static_cast<int>(system_.winsock().List().size()); }

std::vector<std::string> TLSPScanner::ListObjects() {
  std::vector<std::string> out;
  for (const auto& p : system_.winsock().List())
    out.push_back(p.id + " - " + platform::ExpandPathMacros(system_, p.path) + " (" + p.description + ")");
  return out;
}

void TLSPScanner::DoScan() {
  for (const auto& provider : system_.winsock().List()) {
    CheckPaused();
    ++fProcessedCount;
    try {
      const std::string path = platform::ExpandPathMacros(system_, provider.path);
      SetCurrentObject(path);
      std::string detection;
      const auto guid = TGUID::FromString(provider.id);
      // The finding is built from the provider's identifier, so one that does not parse is not
      // worth a check. Unlike in the class scanners, existence is not demanded here, and the path
      // goes to the engine whenever it maps to this machine.
      if (guid && Detected(path, detection, true))
        DoFound(std::make_unique<TThreatLSPItem>(*guid, path, detection, 5));
    } catch (const std::exception& e) {
      DoException(e.what(), provider.path, "LSP");
    }
    if (Terminated()) return;
  }
}

// ---- places ----

bool MatchesMask(const std::string& name, const std::string& mask) {
  // Iterative wildcard match with one backtracking point.
  size_t n = 0, m = 0, star = std::string::npos, mark = 0;
  // Both sides are folded through LowerAscii, so masks and names may differ in the case of ASCII
  // letters. A "?" stands for exactly one char of the string, and a "*" for any number, including
  // none.
  auto same = [](char a, char b) { return LowerAscii(a) == LowerAscii(b); };
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || same(mask[m], name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // Remembers where the star stood and which part of the name it has swallowed so far, which
      // is nothing at first. A later star replaces this memory, because the text before it is
      // already matched and need not be tried again.
      star = m++;
      mark = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last star swallows one more character and matching resumes behind it.
      // With "*.exe" and "a.b.exe", the dot at index 1 matches but "b" does not fit "e", so the
      // star grows until the dot at index 3 leads to a full match.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Once trailing stars are skipped, the mask must be used up, so "ab" does not match "abc". An
  // empty mask matches only an empty name.
  return m == mask.size();
}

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
  // Below CLASSES only the listed branches have a separate 32-bit form, and only with windows7
  // set. Everything else there gives false, so ScanRegistryPlace reads it once.
  if (rest.rfind("CLASSES\\", 0) == 0) return windows7 && starts(rest.substr(8), classes);
  if (rest.rfind("CLIENTS\\", 0) == 0) return !windows7;
  if (starts(rest, {"POLICIES\\", "REGISTEREDAPPLICATIONS\\"})) return false;
  if (rest.rfind("MICROSOFT\\", 0) == 0) {
    const std::string ms = rest.substr(10);
    // These branches are common to both views, and false keeps a place in them from being reported
    // twice. A key such as Software\Microsoft\Windows\CurrentVersion\Run is in neither list and
    // falls through to true, so it is read in both views.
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
    // Further branches that count as common only with windows7 set: App Paths gives false with the
    // flag and true without it.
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

// Base places come before those of the add-on, and that is the order of scanning and listing. The
// pointers are borrowed from TVirusChecker and must not be freed here. An index that fails or
// yields null is left out.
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
  // One text can hold several patterns, one per line, and empty lines are dropped: "a\n\nb" gives
  // a and b. A null pointer is read as empty text and adds nothing.
  auto lines = [&](const char* text) {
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
    // Patterns of one place are independent, so each has its own try block. The one in DoScan
    // covers what fails outside this loop, such as a registry place.
    try {
      ScanFilePlace(place, pattern);
    } catch (const std::exception&) {
      // one pattern's failure does not end the place
    }
  }
}

void TPlaceScanner::ScanFilePlace(const TPlaceItemRec& place, const std::string& pattern) {
  const bool windows = Windows(system_);
  // Splits at the last separator: c:\windows\temp\*.exe gives the folder c:\windows\temp and the
  // mask *.exe. Wildcards therefore work in the last part only, and a pattern without a separator
  // is dropped because it names no folder.
  const size_t cut = pattern.find_last_of(windows ? "\\/" : "/");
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
  if (host.empty() || !fs::is_directory(Utf8Path(host), ec)) return;
  // Kind 1 looks for files lying directly in the folder and does not descend. Any other kind that
  // arrives here takes the mask as one for subfolders.
  if (place.kind == 1) {
    for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && MatchesMask(name, mask)) CheckPlaceFile(place, folder + delimiter + name);
    }
    return;
  }
  // If the parent folder is on the ignore list, none of its subfolders are looked at. Each
  // matching subfolder is asked about again below, since it can be ignored on its own.
  if (IsIgnored(TThreatCategory::tcFolder, folder, "")) return;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A symbolic link to a folder is passed by, because walking it would report files that lie
    // somewhere else.
    if (!it->is_directory(ec) || it->is_symlink(ec) || !MatchesMask(name, mask)) continue;
    const std::string sub = folder + delimiter + name;
    if (IsIgnored(TThreatCategory::tcFolder, sub, "")) continue;
    // Cleared when ReportPlaceFile turns a file down, either ignored or already in the cache,
    // which keeps a folder with such a file from being reported as a whole. A folder without files
    // leaves it set and is reported.
    bool all = true;
    std::error_code walk_ec;
    for (auto f = fs::recursive_directory_iterator(it->path(), walk_ec);
         !walk_ec && f != fs::recursive_directory_iterator(); f.increment(walk_ec)) {
      if (!f->is_regular_file(walk_ec)) continue;
      std::string relative = fs::relative(f->path(), it->path(), walk_ec).string();
      if (windows) std::replace(relative.begin(), relative.end(), '/', '\\');
      // The call stands left of &&, so it is made for each file even after all has become false.
      // The other way round, the first ignored file would silence the ones after it.
      all = ReportPlaceFile(place, sub + delimiter + relative) && all;
    }
    if (all) ReportPlaceFolder(place, sub);
  }
}

void TPlaceScanner::CheckPlaceFile(const TPlaceItemRec& place, const std::string& file) {
  const std::string host = HostOf(file);
  std::error_code ec;
  if (host.empty() || !fs::exists(Utf8Path(host), ec)) return;
  // Files other than shortcuts are reported for their place alone and their content is not
  // checked. The extension is compared in lower case, so X.LNK counts as a shortcut.
  if (LowerText(PathUtf8(Utf8Path(host).extension())) != ".lnk") {
    ReportPlaceFile(place, file);
    return;
  }
  const std::string target = system_.files().ShortcutTarget(file);
  // A shortcut is judged by what it points to: it is reported only after its target was, so an
  // ignored, cached or unknown target leaves the shortcut alone too.
  if (!target.empty() && ReportPlaceFile(place, target))
    DoFound(std::make_unique<TThreatFileItem>(file, NameOf(place), 5, &system_.files()));
}

bool TPlaceScanner::ReportPlaceFile(const TPlaceItemRec& place, const std::string& file) {
  const std::string host = HostOf(file);
  // The cache is asked by host path, the form Detected uses, so a file found clean there is not
  // reported for its place. A path that cannot be mapped stands in for itself.
  if (IsInScanCache(host.empty() ? file : host)) return false;
  if (IsIgnored(TThreatCategory::tcFile, file, "")) {
    // An ignored file is entered in the cache, so the next pattern that matches it stops at the
    // lookup above without asking the ignore list again.
    AddToScanCache(host.empty() ? file : host);
    return false;
  }
  DoFound(std::make_unique<TThreatFileItem>(file, NameOf(place), 5, &system_.files()));
  return true;
}

bool TPlaceScanner::ReportPlaceFolder(const TPlaceItemRec& place, const std::string& folder) {
  const std::string host = HostOf(folder);
  // Folders share the cache with files and are likewise kept by host path. The answer tells
  // whether a finding was raised.
  if (IsInScanCache(host.empty() ? folder : host)) return false;
  if (IsIgnored(TThreatCategory::tcFolder, folder, "")) {
    AddToScanCache(host.empty() ? folder : host);
    return false;
  }
  DoFound(std::make_unique<TThreatFolderItem>(folder, NameOf(place), 5, &system_.files()));
  return true;
}

void TPlaceScanner::ScanRegistryPlace(const TPlaceItemRec& place) {
  const RegRoot root = static_cast<RegRoot>(place.key);
  const std::string item = place.item ? place.item : "";
  // A place without a key path, or with a root outside the four values from 80000000 to 80000003
  // hex, is dropped here, before its root is used to open anything.
  if (item.empty() || place.key < 0x80000000u || place.key > 0x80000003u) return;
  std::vector<uint32_t> views = {0};
  // The 32-bit view is added only for keys that exist separately there. Reading a common key in
  // both would raise each finding twice.
  if (IsRedirectedKey(root, item, true)) views.push_back(kAccess32);
  const uint8_t mode = place.mask[8];  // the detection kind selects how the key is matched
  const std::string wanted = place.reg_value ? place.reg_value : "";
  // Found once for the whole place. Without wildcards the value name is passed on unopened and
  // OnRegistryPlaceFound tests whether it exists. With them, the key's values are listed and each
  // match is passed on.
  const bool value_pattern = wanted.find_first_of("*?") != std::string::npos;
  for (const uint32_t access : views) {
    try {
      const auto& reg = system_.registry();
      auto values_of = [&](const std::string& key) {
        if (!value_pattern) {
          OnRegistryPlaceFound(place, access, key, wanted);
          return;
        }
        if (const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), ViewOf(access)))
          for (const auto& name : k->ValueNames())
            if (MatchesMask(name, wanted)) OnRegistryPlaceFound(place, access, key, name);
      };
      // Modes 14 and 17 allow wildcards in the key and the value name, while 13 and 16 take both
      // as written. Any other mode gives no finding.
      if (mode == 14 || mode == 17) {
        if (item.find_first_of("*?") == std::string::npos) {
          values_of(item);
        } else {
          // Only the last part of the key can be a mask: Software\Abc* opens Software and compares
          // its subkeys with Abc*. The parent is opened as written.
          const size_t cut = item.find_last_of('\\');
          const std::string parent = cut == std::string::npos ? "" : item.substr(0, cut);
          const std::string mask = cut == std::string::npos ? item : item.substr(cut + 1);
          if (const auto k = reg.OpenKey(root, platform::RegistryKeyPath(parent), ViewOf(access)))
            for (const auto& sub : k->SubKeyNames())
              if (MatchesMask(sub, mask)) values_of(parent + "\\" + sub);
        }
      } else if (mode == 13 || mode == 16) {
        if (reg.OpenKey(root, platform::RegistryKeyPath(item), ViewOf(access))) OnRegistryPlaceFound(place, access, item, wanted);
      }
    } catch (const std::exception&) {
      // a view's failure ends that view only
    }
  }
}

void TPlaceScanner::OnRegistryPlaceFound(const TPlaceItemRec& place, uint32_t access, const std::string& key,
                                         const std::string& value) {
  const RegRoot root = static_cast<RegRoot>(place.key);
  // Opened again here because values_of passes a plain key on without a test. A key that does not
  // exist in this view ends the matter without a finding.
  const auto k = system_.registry().OpenKey(root, platform::RegistryKeyPath(key), ViewOf(access));
  if (!k) return;
  // Kind 1 reports the whole key, or the service behind it when CheckServicePlace answers true.
  // Kind 2 reports one value and requires that it exists. Other kinds give nothing.
  if (place.reg_item_kind == 1) {
    if (!CheckServicePlace(place, key))
      DoFound(std::make_unique<TThreatRegKeyItem>(access & kAccess32, root, platform::RegistryKeyPath(key), NameOf(place), 5,
                                                  &system_.registry()));
  } else if (place.reg_item_kind == 2) {
    if (k->Value(value))
      DoFound(std::make_unique<TThreatRegNameItem>(access & kAccess32, root, platform::RegistryKeyPath(key), value, NameOf(place), 5,
                                                   &system_.registry()));
  }
}

bool TPlaceScanner::CheckServicePlace(const TPlaceItemRec& place, const std::string& key) {
  if (static_cast<RegRoot>(place.key) != RegRoot::kLocalMachine) return false;
  // A leading backslash is added so that both spellings meet the same prefix. The prefix is
  // compared in lower case, but the name is cut from k itself and keeps its spelling.
  std::string k = key.empty() || key[0] != '\\' ? "\\" + key : key;
  const std::string prefix = "\\system\\currentcontrolset\\services\\";
  if (LowerAscii(k).rfind(prefix, 0) != 0) return false;
  std::string name = k.substr(prefix.size());
  while (!name.empty() && name.back() == '\\') name.pop_back();
  // Only a direct child of the services key is a service. Its Parameters subkey, for example,
  // still holds a backslash at this point and is left to the caller as an ordinary key.
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  try {
    const auto& reg = system_.registry();
    const std::string service = std::string(kServicesKey) + "\\" + name;
    const auto sk = reg.OpenKey(RegRoot::kLocalMachine, service);
    const auto image_value = sk ? sk->Value("ImagePath") : std::nullopt;
    std::string image = image_value ? RawText(*image_value) : "";
    // A service hosted by svchost runs the library named in its Parameters key, so that file is
    // examined instead of the shared host program. Without a ServiceDll value the image stays as
    // it was.
    if (image.find("\\svchost.exe -k ") != std::string::npos)
      if (const auto params = reg.OpenKey(RegRoot::kLocalMachine, service + "\\Parameters"))
        if (const auto dll = params->Value("ServiceDll")) image = RawText(*dll);
    std::vector<std::string> files;
    platform::GetFilesFromParams(system_, platform::NormalizeServiceFileName(system_, image), files, 0, true);
    // False sends the caller back to a plain key finding, so a place whose service has no file on
    // the volume is still reported.
    if (files.empty() || !FileExists(files.front())) return false;
    const std::string file = files.front();
    // An image that cannot be read is not known to the white list.
    const auto digest = DigestOfFile(HostOf(file));
    if (!digest || !TVirusChecker::IsWhite(digest->md5.data(), static_cast<int64_t>(digest->size)))
      DoFound(std::make_unique<TThreatServiceItem>(0, RegRoot::kLocalMachine, platform::RegistryKeyPath(key), file,
                                                   name, NameOf(place), 5, &system_.registry()));
    // Reached for a file on the white list as well. True then means that the key is dealt with,
    // and the caller raises no key finding for it, so a known good service gives no finding at
    // all.
    return true;
  } catch (const std::exception& e) {
    TReportError::Send(e, "-IsService");
    // After a failure the service is treated as not recognised, and the caller reports the key
    // itself rather than nothing.
    return false;
  }
}

}  // namespace kv
