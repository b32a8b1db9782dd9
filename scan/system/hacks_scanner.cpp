/*
 * Compares a fixed set of Windows registry settings with the values they should hold and reports
 * the ones that differ, mostly as items that carry the value to put back. The scan walks the
 * groups in order, and each check reads through two small helpers, one for DWORDs and one for a
 * key's default text. A setting that is absent counts as unaltered in most checks, so the helpers
 * keep "not there" apart from "there but empty". The checks share no state with one another and
 * write nothing to the registry here; they only hand findings to DoFound.
 */
#include "scan/system/hacks_scanner.h"

#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "lib/str_utils.h"
#include "platform/command_line.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using platform::RegView;
using platform::RegType;
using namespace system_scan;

namespace {

// Returns a value only for a REG_DWORD of exactly four bytes; a missing key, a missing value or
// another type gives nullopt, which the callers take as nothing to report.
std::optional<int32_t> ReadInteger(const platform::Registry& reg, RegRoot root, const std::string& key,
                                   const std::string& name) {
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), RegView::kDefault);
  if (!k) return std::nullopt;
  const auto v = k->Value(name);
  if (!v || v->type != RegType::kDword || v->data.size() != 4) return std::nullopt;  // wrong type: the check ends
  // The bytes are put together lowest first, so 01 00 00 00 gives 1. The top byte is made unsigned
  // before its shift by 24, because a byte of 0x80 or more would not fit a signed int there.
  return static_cast<int32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24);
}

// The order must match the list of checks in DoScan, which uses one index for both, and the number
// of names must match GetObjectCount in the header.
const char* const kGroups[] = {"Internet Explorer's start-menu command", "proxy on this machine",
                               "program associations of .exe", "shell commands of .exe", "policy values"};

// One policy value and the setting it should have. `good` serves twice: a present value that
// differs from it is reported, and it is also the value the finding carries for the repair.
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
  // Callers rely on the two kinds of empty result: nullopt ends their check, while "" goes on to
  // be compared and so can count as an altered setting.
  const auto k = reg.OpenKey(root, platform::RegistryKeyPath(key), RegView::kDefault);
  if (!k) return std::nullopt;
  const auto v = k->Value("");
  return v && IsText(*v) ? platform::RegValueText(*v) : "";
}

}  // namespace

std::vector<std::string> THacksScanner::ListObjects() { return {std::begin(kGroups), std::end(kGroups)}; }

void THacksScanner::DoScan() {
  // Each check sits at the index of its name in kGroups; a check added to one list needs its place
  // in the other.
  const std::function<void()> groups[] = {[this] { CheckIEStartMenuCommand(); }, [this] { CheckProxy(); },
                                          [this] { CheckExeAssociation(); }, [this] { CheckExeShellKey(); },
                                          [this] { CheckPolicyValue(); }};
  for (size_t i = 0; i < std::size(groups); ++i) {
    if (Terminated()) return;
    CheckPaused();
    SetCurrentObject(kGroups[i]);
    // Catching per group keeps one failing check from ending the scan. The failed group is still
    // counted below, so the progress count reaches the full number unless the scan is stopped.
    try {
      groups[i]();
    } catch (const std::exception& e) {
      DoException(e.what(), kGroups[i], "Hacks");
    }
    ++fProcessedCount;
  }
}

// Takes the App Paths entry of IEXPLORE.EXE as the reference and compares the start-menu command
// with it, both in lower case. For a reference of c:\ie\iexplore.exe the command passes with or
// without quotes round it, but c:\ie\iexplore.exe -x is reported.
void THacksScanner::CheckIEStartMenuCommand() {
  const auto& reg = system_.registry();
  const auto path = DefaultOf(reg, RegRoot::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE");
  if (!path) return;
  const std::string p = LowerText(*path);
  // Without a registered path there is nothing to compare with, and an empty repair value would
  // wipe the command.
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
  // The server setting matters only while the proxy is switched on, so a ProxyEnable that is
  // absent or not 1 ends the check.
  if (!enabled || *enabled != 1) return;
  const auto server = ReadString(reg, RegRoot::kCurrentUser, key, "ProxyServer");
  if (!server) return;
  const std::string s = LowerText(*server);
  if (s.find("localhost") == std::string::npos && s.find("127.0.0.1") == std::string::npos) return;
  // Two findings make up the repair: one empties the server text, the other sets ProxyEnable to 0.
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
  // The text is "%1" %* with quotes round the first part only. A command key whose default value
  // is missing reads as "" and is therefore reported too.
  const std::string good_command = "\"%1\" %*";
  if (LowerText(*command) != good_command)
    DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kClassesRoot, command_key, "", good_command,
                                                                "Hack.ExeFile", 3, &reg));
  const auto exe = DefaultOf(reg, RegRoot::kClassesRoot, ".exe");
  if (!exe) return;
  if (LowerText(*exe) != "exefile")
    DoFound(std::make_unique<TThreatRegValueItem<std::string>>(0, RegRoot::kClassesRoot, ".exe", "",
                                                                std::string("exefile"), "Hack.Exe", 3, &reg));
}

// Looks for a shell command placed directly on .exe, per user and per machine. There is no good
// value to compare with: a default value that is text is a finding in itself.
void THacksScanner::CheckExeShellKey() {
  const auto& reg = system_.registry();
  for (const RegRoot root : {RegRoot::kCurrentUser, RegRoot::kLocalMachine}) {
    const auto k = reg.OpenKey(root, "Software\\Classes\\.exe\\shell\\open\\command", RegView::kDefault);
    if (!k) continue;
    const auto v = k->Value("");
    if (!v || !IsText(*v)) continue;
    std::string path = platform::StripCommandOptions(LowerText(platform::RegValueText(*v)));
    // One quote is taken off each end separately, so a path that has kept only one of them still
    // comes out clean for the FileExists test.
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
    if (FileExists(path))
      DoFound(std::make_unique<TThreatFileItem>(path, "Trojan.Heur.ExeStartup", 3, &system_.files()));
    // The key is reported whether or not the file exists, and at the level of "shell", so the
    // finding covers the command key beneath it.
    DoFound(std::make_unique<TThreatRegKeyItem>(0, root, "Software\\Classes\\.exe\\shell", "Trojan.Heur.ExeStartup", 3,
                                                &reg));
  }
}

void THacksScanner::CheckPolicyValue() {
  const auto& reg = system_.registry();
  for (const auto& row : kPolicies) {
    const auto value = ReadInteger(reg, row.root, row.key, row.value);
    // A policy that is not set passes. An EnableLUA of 0 differs from its good value 1 and is
    // reported as Hack.EnableLUA with 1 as the repair.
    if (value && *value != row.good)
      DoFound(std::make_unique<TThreatRegValueItem<int32_t>>(0, row.root, row.key, row.value, row.good,
                                                              std::string("Hack.") + row.value, 3, &reg));
  }
}

}  // namespace kv
