/*
 * Checks the programs that start with the system, first those named in registry values and then
 * those from the inspected system's start-up places. ForEachRunKey sets the order of the registry
 * keys for counting, listing and scanning alike. ScanRunKey and ScanLinuxAutostart each serve more
 * than one purpose, chosen by their arguments, so that a count and a scan go through the same
 * entries. A detection can yield two findings: the program's file and the entry that starts it.
 */
#include "scan/system/autorun_scanner.h"

#include <memory>

#include "platform/command_line.h"
#include "scan/system/registry_reading.h"

namespace kv {
using platform::RegRoot;
using namespace system_scan;

namespace {

struct RunKey {
  RegRoot root;
  const char* key;
};
// The order matters: kPass2From and kPass2To are indexes into this table, so a key added or moved
// here may require changing them.
const RunKey kRunKeys[] = {
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {RegRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {RegRoot::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
    {RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls"},
};
// The end is exclusive, so the second pass covers indexes 3, 4 and 5.
constexpr size_t kPass2From = 3;  // the 32-bit pass reads the machine's Run keys only
constexpr size_t kPass2To = 6;

// Calls `visit(key, access)` for the keys of both passes in order, until it
// answers false.
template <typename Visit>
void ForEachRunKey(Visit&& visit) {
  // The first pass visits all seven keys and the second three, ten visits in all. A false answer
  // ends both passes.
  for (size_t pass = 0; pass < 2; ++pass)
    for (size_t i = pass ? kPass2From : 0; i < (pass ? kPass2To : std::size(kRunKeys)); ++i)
      if (!visit(kRunKeys[i], kPasses[pass])) return;
}
// The most values taken from one key by ScanRunKey.
constexpr size_t kMaxValues = 501;

}  // namespace

// With count_only it just adds the number of values to fTotalItems; otherwise it checks the
// program each value names. A key that cannot be opened adds nothing.
void TAutorunScanner::ScanRunKey(RegRoot root, const std::string& key, uint32_t access, bool count_only) {
  const auto& reg = system_.registry();
  const auto k = reg.OpenKey(root, key, ViewOf(access));
  if (!k) return;
  auto names = k->ValueNames();
  // Cut before the count is taken, so count and scan agree: a key with 600 values counts as 501,
  // and the first 501 are scanned.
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
      // A value that cannot be read gives an empty path; it counts as processed but is not
      // checked.
      std::string path = v ? platform::ResolveFilePath(system_, RawText(*v)) : "";
      path = platform::StripCommandOptions(path);
      // A path that still begins with a quote after the options are stripped is reduced to its
      // first command token.
      if (!path.empty() && path[0] == '"') path = platform::FirstCommandToken(path);
      if (!path.empty()) {
        SetCurrentObject(name + " - " + path);
        std::string detection;
        if (Detected(path, detection, false)) {
          // The file and the registry value are handed on as separate findings, so the ignore list
          // is applied to each by itself.
          DoFound(std::make_unique<TThreatFileItem>(path, detection, 5, &system_.files()));
          DoFound(std::make_unique<TThreatRegNameItem>(access & kAccess32, root, fCurrentRegKey, fCurrentRegName,
                                                       detection, 5, &reg));
        }
      }
    } catch (const std::exception& e) {
      DoException(e.what(), name, "Autorun");
    }
    // Ends only this key; DoScan asks again before it opens the next one.
    if (Terminated()) return;
  }
}

// Has three uses: count_only adds the number of entries to fTotalItems, a non-null list receives
// one line per entry without any check, and otherwise the entries are scanned. The count is tested
// first, so list is not looked at then.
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
      DoFound(std::make_unique<TThreatFileItem>(a.program, detection, 5, &system_.files()));
      // Removing the entry's file disables the start.
      if (platform::EntryFileIsTheStart(a.kind)) DoFound(std::make_unique<TThreatFileItem>(a.entry, detection, 5, &system_.files()));
    } catch (const std::exception& e) {
      DoException(e.what(), a.entry, "Autorun");
    }
  }
}

int TAutorunScanner::GetObjectCount() {
  // Both helpers add to the total, so without this reset a second call would return double.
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
  // Values are listed with their raw text, neither resolved to a file nor cut at kMaxValues.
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
    // ForEachRunKey returns nothing, so the flag carries the reason for the early end out of the
    // lambda. If termination comes during the last key, the flag stays false and
    // ScanLinuxAutostart stops at its own check.
    if ((ended = Terminated())) return false;
    CheckPaused();
    ScanRunKey(run.root, run.key, access, false);
    return true;
  });
  if (ended) return;
  ScanLinuxAutostart(false, nullptr);
}

}  // namespace kv
