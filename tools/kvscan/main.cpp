// kvscan: the console front end of Kelvo Sweeper.
//
//   kvscan scan [--db DIR] [--options N] [--threads N] [--json] PATH...
//   kvscan db [--db DIR]
//   kvscan info FILE
//
// Every failure is said and counted: a path that cannot be reached, a folder
// that cannot be read, a file the engine could not check, a database that
// failed, output that could not be written. None of them ends in exit 0.
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/api/core.h"
#include "lib/file_info.h"
#include "lib/folder_walker.h"
#include "app/core/program_paths.h"
#include "lib/long_path.h"
#include "platform/console.h"
#include "platform/host_info.h"
#include "platform/inspected_system.h"
#include "platform/offline/offline_windows.h"
#include "tools/kvscan/console_text.h"
#include "tools/kvscan/kind_scan.h"
#include "tools/kvscan/program_commands.h"
#include "tools/kvscan/update_command.h"
#include "net/report_transport.h"
#include "app/core/settings_controller.h"
#include "lib/report_error.h"
#include "scan/virus_checker.h"

namespace fs = std::filesystem;

namespace {

using kvscan::Output;

// Turns a command line into one run of a scan, an update or a smaller command, and its outcome
// into an exit status. main calls Run, which has ParseArgs fill an Args, checks which options go
// together, looks the command up in kCommands and calls its function. That function gathers what
// the command needs (program folders, database folder, inspected system), and a part it cannot do
// without ends the run with status 2. Scans and updates are handed on as a request, and Ctrl-C
// reaches them through the shared flag g_stop. The inspected system must be named to the engine
// before the database is loaded.
constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;
constexpr int kExitAborted = 130;  // 128 + SIGINT, as shells report it
// The starting value of Args::options, which RunScan passes on. RunKindCommand does not pass it,
// so quick, full and flash take the check options of the settings instead.
constexpr uint32_t kDefaultOptions = KV_OPT_DEFAULT;

// The usage text: this head, each command's part (kCommands), then the
// options and the rest.
constexpr const char* kUsageHead = R"(Usage:
  kvscan [--home DIR] [--system ROOT [--user NAME]] scan [--db DIR] [--options N]
         [--archives|--all-containers [--container-budget MIB]] [--cloud [--server URL]]
         [--threads N] [--json] [--clean] PATH...
  kvscan [--home DIR] [--system ROOT [--user NAME]] quick|full|flash [--db DIR]
         [--archives|--all-containers [--container-budget MIB]] [--threads N] [--json] [--clean]
  kvscan [--home DIR] [--system ROOT [--user NAME]] db [--db DIR]
  kvscan [--home DIR] update [--db DIR] [--server URL] [--json] [--allow-downgrade]
         [--min-rate BYTES:SECONDS]
  kvscan info FILE
  kvscan [--system ROOT [--user NAME]] system [--json]
  kvscan [--home DIR] [--system ROOT [--user NAME]] scanners [--db DIR] [--json]
  kvscan [--home DIR] settings show [--json]
  kvscan [--home DIR] settings set NAME VALUE
  kvscan [--home DIR] ignore list [--json]
  kvscan [--home DIR] ignore add --file PATH | --folder PATH | --key ROOT\KEY
                                 | --value ROOT\KEY NAME
  kvscan [--home DIR] ignore remove N
  kvscan [--home DIR] logs list [--json] | logs show N | logs delete N | logs path
  kvscan [--home DIR] [--system ROOT] quarantine list [--json]
         | quarantine restore GUID...|--all | quarantine delete GUID...|--all
  kvscan --help | --version
  (scan, quick, full, flash and update also take --allow-reports; wherever
  --system goes, --drive LETTER may follow it, once per drive)

Commands:
)";
constexpr const char* kUsageRest = R"(
Options:
  --home DIR    keep the program's folders under DIR (DIR/User, DIR/Common,
                DIR/Temp) instead of the usual places; the environment
                variable KVSWEEPER_HOME does the same
  --system ROOT inspect the Windows installation whose system volume is
                mounted at ROOT (its registry read from its hives), or the
                Wine prefix at ROOT (from its system.reg and user.reg),
                instead of this machine; scan then takes Windows paths too
                ("C:\Users")
  --user NAME   the profile that plays the current user on that system
                (default: the first profile in its ProfileList)
  --drive LETTER
                with a Wine prefix: the drive LETTER (its link in dosdevices)
                is part of the system although it leads outside the prefix;
                repeat for more drives. Without it only the drives inside
                the prefix are: Wine's z: (the whole file system of this
                machine) and drives elsewhere are never read or cleaned.
                Every path the system names (registry values, place rules,
                shortcuts, restore targets) is resolved below its drive's
                root as Windows would: ".." stops at the root and links are
                followed inside the drive, so nothing outside ROOT and the
                named drives is read, removed or written
  --db DIR      database folder holding dbmain.kvb and dbaddon.kvb (default:
                the program's database folder, started from the bundled
                database the first time it holds none)
  --options N   check options (the KV_OPT_ bits of core.h), decimal or
                0x-hexadecimal (default 0x102FF)
  --archives    also check the members of ZIP, RAR, 7z and CAB archives (adds
                0x8000 to the options)
  --all-containers
                also check the members of every other container the archive
                library reads: ISO disk images, tar, cpio, ar, XAR, LHA, and
                gzip, bzip2, xz, lzma, zstd compressed files (adds 0x8000 and
                0x40000); a container whose members are clean is checked as
                a file too. A container that carries its format's signature
                but is cut or damaged is an error ("damaged content,
                checked only in part"); what could be read of it is checked
  --container-budget MIB
                with --archives or --all-containers: the bytes one
                container may give in all (members, holes of sparse members,
                decompression) before its check stops as too large (result
                2, said on standard error); default 256
  --cloud       look the files the database did not detect up on the cloud
                lookup service (below the update address of the settings, or
                of --server URL) by MD5 and size, in batches; a file the
                service knows is reported as Malware.<platform>.Gen.cld.
                A lookup that fails (the service cannot be reached,
                answers with an error or with something else than keys, or
                not within 30 s after the walk) is an error of the scan
                ("kvscan: cloud lookup: REASON"). Off by default
  --allow-reports
                let this run send error reports (unexpected failures, the
                cloud lookup's errors) and a scan's JSON report (its threats,
                with an anonymous user identifier) to the update server,
                when the setting ReportStatistics allows them too; without
                it kvscan sends nothing of the kind
  --threads N   check files on N threads (default 1); with more than one,
                files are reported in the order their checks end
  --json        one JSON object per file checked or failed, then a summary
  --clean       after the scan, back every threat found up into the
                quarantine and remove it; the removal log is printed
                ("Removed: ITEM", "Not removed: ITEM" and the reasons). A
                threat whose backup fails is left as it is

Output of scan: "PATH: NAME FOUND" for each detection, errors on standard
error as "kvscan: PATH: REASON", then a summary. In the text output, control
characters and bytes that are not UTF-8 in names are escaped (\n, \xHH); the
JSON output is exact (a byte that is not UTF-8 is written as \udcHH).
Ctrl-C stops the scan after the file in hand and prints the summary (state
"aborted"); during --clean it stops after the threat in hand, with what was
removed so far written and logged; a second Ctrl-C ends at once.

Exit status: 0 nothing found and no error, 1 something found (also when
errors occurred; the summary counts them), 2 error (bad arguments, no usable
database, a path or file that could not be checked, output that could not
be written), 130 stopped by Ctrl-C. With --clean: 0 when everything found
was removed, 1 when something remains, 2 on an error.
)";

// Set by the first SIGINT or SIGTERM; the scan's watch aborts the scan
// through its controller, which stops the engine's checks too.
std::atomic<bool> g_stop{false};
// The interrupt handler writes this flag. An atomic that needed a lock could hang there, if the
// interrupted code held that lock at the moment of the signal.
static_assert(std::atomic<bool>::is_always_lock_free);

// The first interrupt sets the flag and returns, so the running scan or update can wind down and
// print its summary. On POSIX a signal handler may call just the async-signal-safe functions,
// which is why the second one uses write and _exit: fprintf or exit could wait for a lock that the
// interrupted code holds.
extern "C" void OnInterrupt(int) {
  // exchange sets the flag and gives back its old value in one step: false on the first interrupt,
  // true on the second. A separate read and write could let two close interrupts both pass as the
  // first.
  if (g_stop.exchange(true)) {
    static const char kMessage[] = "\nkvscan: stopped\n";
    // sizeof counts the closing NUL of the text, so one is taken off. The result is not acted on,
    // since the process ends next whether the message got out or not.
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(kExitAborted);
  }
}

// RunScan, RunKindCommand and RunUpdateCommand call this just before they hand their request over,
// as they pass &g_stop along. The other commands leave it out: nothing in them reads the flag, so
// a first Ctrl-C would seem to do nothing.
void InstallInterruptHandler() { kv::platform::OnInterruptRequest(OnInterrupt); }

// Declared ahead because of a circle: Usage needs this text, the text is built from kCommands, and
// kCommands names command functions that call Usage.
std::string UsageText();

// Gives back the error status so that a caller can write "return Usage(...)". In ParseArgs that
// value also fills the optional, which ends the run. The text goes to standard error, so standard
// output stays free for results.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "kvscan: %s\n\n%s", problem.c_str(), UsageText().c_str());
  return kExitError;
}

// The window's program, beside kvscan.
#ifdef _WIN32
constexpr const char* kKvcleanFile = "kvclean.exe";
#else
// The file name alone. RunSettingsCommand joins it to ExecutableDir() and hands the full path to
// RunSettings.
constexpr const char* kKvcleanFile = "kvclean";
#endif

// The base for the bundled database, for the app_dir of the program paths and for the path of
// kvclean. When the host cannot name the running program, all three are looked for from the
// current folder.
fs::path ExecutableDir() {
  const fs::path exe = kv::platform::HostProgramFile();
  return exe.empty() ? fs::current_path() : exe.parent_path();
}

// The bundled database: next to the program in a build tree, or in the
// installed share folder.
fs::path BundledDatabaseDir() { return kv::BundledDir(ExecutableDir(), "db"); }

// Reads an unsigned 32-bit number for --options and also for --threads, --container-budget and
// --min-rate, so those take hexadecimal too: "--threads 0x10" means 16. `out` is written on
// success alone, so a refused text leaves the caller's value as it was.
bool ParseOptions(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  // The length must be above 2 so that a bare "0x" does not count as hexadecimal. It is then read
  // as decimal, stops at the "x" and is refused below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  unsigned long long v = std::strtoull(begin, &end, hex ? 16 : 10);
  // `*end` refuses trailing text ("12k") and `end == begin` a text without digits. The 32-bit
  // limit is checked before the cast, which would otherwise cut 0x100000000 down to 0. The sign
  // test is needed because strtoull takes "-1" and wraps it round to a huge value.
  if (errno || *end || end == begin || v > 0xFFFFFFFFull || begin[0] == '-' || begin[0] == '+')
    return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Filled once by ParseArgs, then read by Run and the command functions. The defaults stand for
// "not given": an empty string, false, or an empty optional. A repeated option replaces its
// earlier value, except that drives and extra_options add up and paths grow.
struct Args {
  std::string command;
  std::string db;
  std::string home;
  std::string system_root;
  std::string user;
  // The letters stand one after another in upper case without separators: "--drive d --drive E:"
  // gives "DE".
  std::string drives;  // --drive: letters of drives outside a Wine prefix that are part of the system
  std::string server;  // update --server
  uint32_t options = kDefaultOptions;
  // Kept apart from `options` so that the order on the command line does not matter: in
  // "--archives --options 0x1" the later number would otherwise wipe out the archive bit.
  uint32_t extra_options = 0;  // --archives, --all-containers: added to any options
  bool json = false;
  unsigned threads = 1;
  bool kind_param = false;  // scan --kind param: the command line's kind
  bool clean = false;
  bool cloud = false;
  bool allow_reports = false;  // error reports go out when the settings allow them
  bool allow_downgrade = false;  // update --allow-downgrade
  // An optional rather than a pair of zeros, because 0 bytes is a valid choice (no floor). Left
  // empty, it keeps the values UpdateRequest starts with.
  std::optional<std::pair<long, long>> min_rate;  // update --min-rate BYTES:SECONDS
  uint32_t container_budget_mib = 0;  // --container-budget: 0 keeps the engine's
  std::vector<std::string> paths;
};

// The load result of one database archive. `file` points at a string literal in ArchiveStates, so
// it stays valid wherever the struct is copied.
struct ArchiveState {
  const char* file;
  int32_t state;
  std::string message;
};

// These words are written into the JSON of "kvscan db" as the state, so changing one changes what
// its readers see. A value outside the four cases, such as the 0 that ArchiveStates starts with,
// reads "not loaded".
const char* StateName(int32_t state) {
  switch (state) {
    case KV_ARCHIVE_LOADED: return "loaded";
    case KV_ARCHIVE_MISSING: return "missing";
    case KV_ARCHIVE_REJECTED: return "rejected";
    case KV_ARCHIVE_UNREADABLE: return "unreadable";
    default: return "not loaded";
  }
}

// What the load made of each archive, said on standard error when it is not
// "loaded". A rejected archive was deleted; an unreadable one was kept.
std::vector<ArchiveState> ArchiveStates() {
  std::vector<ArchiveState> states;
  // The order matters: RunDb takes states[0] as the main database and states[1] as the addon. Both
  // entries are present whatever their state, so a result from here is not empty, and RunDb relies
  // on that as well.
  for (const char* file : {"dbmain.kvb", "dbaddon.kvb"}) {
    ArchiveState s{file, 0, {}};
    s.state = kv::TVirusChecker::ArchiveStatus(file, s.message);
    states.push_back(std::move(s));
  }
  return states;
}

// Speaks up for archives that did not load and is silent when both did. Since it writes to
// standard error, the JSON on standard output is not disturbed.
void SayArchiveStates(const std::vector<ArchiveState>& states) {
  for (const auto& s : states) {
    if (s.state == KV_ARCHIVE_LOADED) continue;
    // "Rejected" and "unreadable" get longer words here because the user must know whether the
    // file is still there. The other states use the short name that the JSON shows.
    const char* what = s.state == KV_ARCHIVE_REJECTED     ? "damaged, deleted (the next update fetches it again)"
                       : s.state == KV_ARCHIVE_UNREADABLE ? "could not be read, kept"
                                                          : StateName(s.state);
    std::fprintf(stderr, "kvscan: database %s: %s: %s\n", s.file, what, s.message.c_str());
  }
}

// Loads the database; false (with the reason said) when the folder is
// missing or no signature at all could be loaded, since a scan without
// signatures would call everything clean.
// The program's database folder (DatabaseDir), started from the bundled
// database when it holds none; empty with the reason said when it cannot be.
kv::ProgramPaths ProgramPathsFor(const std::string& home_arg) {
  kv::ProgramPathsInput input;
  input.home = home_arg.empty() ? kv::HomeFromEnvironment() : fs::path(home_arg);
  input.app_dir = ExecutableDir();
  return kv::ComputeProgramPaths(input);
}

// Creates all the program's folders first, since the seeding writes into one of them, and skips
// the seeding when that failed. The two steps share one message, and the caller sees the failure
// as an empty path.
fs::path ProgramDatabaseDir(const std::string& home_arg) {
  const kv::ProgramPaths paths = ProgramPathsFor(home_arg);
  std::string why = kv::CreateProgramFolders(paths);
  if (why.empty()) why = kv::SeedDatabase(paths.DatabaseDir, BundledDatabaseDir());
  if (!why.empty()) {
    std::fprintf(stderr, "kvscan: cannot set up the database folder: %s\n", kvscan::TextEscape(why).c_str());
    return {};
  }
  return paths.DatabaseDir;
}

// The database folder: --db, or the program's own (set up on first use);
// empty when that could not be set up (it has been said why).
fs::path DatabaseDirOf(const Args& args) { return args.db.empty() ? ProgramDatabaseDir(args.home) : fs::path(args.db); }

// The program's folders, created; nullopt when they cannot be (said why).
std::optional<kv::ProgramPaths> ProgramFoldersOf(const Args& args) {
  kv::ProgramPaths paths = ProgramPathsFor(args.home);
  if (std::string why = kv::CreateProgramFolders(paths); !why.empty()) {
    std::fprintf(stderr, "kvscan: cannot set up the program's folders: %s\n", kvscan::TextEscape(why).c_str());
    return std::nullopt;
  }
  return paths;
}

std::unique_ptr<kv::platform::InspectedSystem> InspectedSystemOf(const Args& args);  // below

// Prepares the engine for "kvscan db": system, folder, load, archive states, then a count of what
// there is to check with. Each step says its own failure. `states_out` is filled only once LoadNow
// has succeeded, so a caller can tell a load that never happened from one that brought nothing
// usable.
bool LoadDatabase(const Args& args, std::vector<ArchiveState>* states_out) {
  // The place rules expand with the inspected system's folders.
  if (!args.system_root.empty() && !InspectedSystemOf(args)) return false;
  fs::path dir = DatabaseDirOf(args);
  if (dir.empty()) return false;
  std::error_code ec;
  // The program's own folder was just created, so in practice this catches a mistyped --db. The
  // error_code form makes a folder that cannot be reached count as missing instead of throwing.
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "kvscan: database folder not found: %s\n", kvscan::TextEscape(kv::PathUtf8(dir)).c_str());
    return false;
  }
  // Configure tells the checker where the archives are and has to come before LoadNow, which reads
  // them.
  kv::TVirusChecker::Configure(dir, nullptr);
  if (const std::string error = kv::TVirusChecker::LoadNow(); !error.empty()) {
    std::fprintf(stderr, "kvscan: cannot load the database from %s: %s\n", kvscan::TextEscape(kv::PathUtf8(dir)).c_str(),
                 error.c_str());
    return false;
  }
  auto states = ArchiveStates();
  SayArchiveStates(states);
  // Handed out before the count below, so RunDb can still print the state of both archives when
  // the function ends in false.
  if (states_out) *states_out = states;
  // Place rules find threats as signatures do (in quick and full scans).
  using kv::TVirusChecker;
  // The four counts are added, so one non-empty part is enough: a database with no signatures but
  // 3 place rules gives 0 + 0 + 3 + 0 = 3 and is usable. A total of 0 must fail, or a scan would
  // report everything clean after checking against nothing.
  if (TVirusChecker::BaseSignatures() + TVirusChecker::AddonSignatures() + TVirusChecker::GetPlaceBaseAmount() +
          TVirusChecker::GetPlaceAddonAmount() ==
      0) {
    std::fprintf(stderr, "kvscan: no usable signature database in %s: nothing could be checked\n",
                 kvscan::TextEscape(kv::PathUtf8(dir)).c_str());
    return false;
  }
  return true;
}

// Prints one JSON object even when the database turned out unusable, because the states in it tell
// why; the exit status still says error then. With --json or without, the output is the same.
int RunDb(const Args& args) {
  using kv::TVirusChecker;
  Output out;
  std::vector<ArchiveState> states;
  const bool usable = LoadDatabase(args, &states);
  // Also empty when the inspected system could not be opened or LoadNow gave an error. It has to
  // be tested before states[0] and states[1] are used below.
  if (states.empty()) return kExitError;  // the folder itself failed
  // Builds the JSON object of one archive. The "error" key appears only for an archive that is not
  // loaded, so its absence means success.
  auto part = [&](const ArchiveState& s, const std::string& version, const std::string& date, uint32_t signatures) {
    std::string j = "{\"state\":\"" + std::string(StateName(s.state)) + "\"";
    if (s.state != KV_ARCHIVE_LOADED) j += ",\"error\":" + kvscan::JsonQuote(s.message);
    return j + ",\"version\":" + kvscan::JsonQuote(version) + ",\"date\":" + kvscan::JsonQuote(date) +
           ",\"signatures\":" + std::to_string(signatures) + "}";
  };
  out.Line("{\"main\":" +
           part(states[0], TVirusChecker::BaseVersion(), TVirusChecker::BaseDate(), TVirusChecker::BaseSignatures()) +
           ",\"addon\":" +
           part(states[1], TVirusChecker::AddonVersion(), TVirusChecker::AddonDate(), TVirusChecker::AddonSignatures()) +
           ",\"places\":{\"main\":" + std::to_string(TVirusChecker::GetPlaceBaseAmount()) +
           ",\"addon\":" + std::to_string(TVirusChecker::GetPlaceAddonAmount()) + "}}");
  // Close tells whether the output really got written. A failure there outranks the state of the
  // database, as a truncated object must not end in status 0.
  if (!out.Close()) return kExitError;
  return usable ? kExitClean : kExitError;
}

int RunInfo(const std::string& path) {
  // The record is built only from a file that can be read: a record of
  // nothing would look like a record of an empty file.
  const std::string why = kvscan::WhyNotReadable(path);
  if (!why.empty()) {
    std::fprintf(stderr, "kvscan: info: %s: %s\n", kvscan::TextEscape(path).c_str(), why.c_str());
    return kExitError;
  }
  std::string record;
  try {
    // Caught here and not left to main, so that the message can name the file. The file may also
    // have gone or changed since the check above.
    record = kv::TFileInfo::GetFileFullInfoAsJsonString(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvscan: info: %s: %s\n", kvscan::TextEscape(path).c_str(), e.what());
    return kExitError;
  }
  Output out;
  out.Line(record);
  return out.Close() ? kExitClean : kExitError;
}

// The system the command looks at: the local host, or the offline
// installation --system names (null, with the reason said, when it cannot
// be opened).
std::unique_ptr<kv::platform::InspectedSystem> OpenSystem(const Args& args) {
  if (args.system_root.empty()) return kv::platform::OpenLocalSystem();
  std::string error;
  // `error` is filled by the callee and said here, so callers just return on null. A local system
  // does not pass this way.
  auto system = kv::platform::OpenOfflineWindows(args.system_root, args.user, args.drives, error);
  if (!system) std::fprintf(stderr, "kvscan: %s\n", kvscan::TextEscape(error).c_str());
  return system;
}

// The inspected system of a command that loads the database, opened once
// and named to the engine binding too (the place rules expand with its
// folders from the next load on); null with the reason said.
std::unique_ptr<kv::platform::InspectedSystem> InspectedSystemOf(const Args& args) {
  auto system = OpenSystem(args);
  if (!system) return nullptr;
  // A system the engine refuses is given up altogether: scanning on would mix this system's files
  // with place rules expanded for another one.
  if (const std::string error = kv::TVirusChecker::InspectSystem(*system); !error.empty()) {
    std::fprintf(stderr, "kvscan: %s\n", kvscan::TextEscape(error).c_str());
    return nullptr;
  }
  return system;
}

// Shows what can be seen of the inspected system, as JSON or as text. Both forms read the same
// sources; names go through JsonQuote in one and TextEscape in the other, since the JSON must be
// exact and the text must not send control characters to the terminal.
int RunSystem(const Args& args) {
  namespace pf = kv::platform;
  const auto system = OpenSystem(args);
  if (!system) return kExitError;
  const auto users = system->Users();
  const auto& files = system->files();
  // The list is asked for only when the system has processes at all. An offline installation is
  // not running, and 0 is reported for it.
  const size_t processes = system->processes().Available() ? system->processes().List().size() : 0;
  Output out;
  if (args.json) {
    using kvscan::JsonQuote;
    std::string j = "{\"kind\":" + JsonQuote(pf::SystemKindName(system->Kind())) +
                    ",\"description\":" + JsonQuote(system->Description()) +
                    ",\"current_user\":" + JsonQuote(system->CurrentUser()) + ",\"users\":[";
    for (size_t i = 0; i < users.size(); ++i)
      j += std::string(i ? "," : "") + "{\"name\":" + JsonQuote(users[i].name) +
           ",\"profile\":" + JsonQuote(users[i].profile_folder) + "}";
    j += "],\"folders\":{";
    // The loop index cannot decide about the comma here, unlike for the users: folders without a
    // value are skipped, so the first one written need not be the first in the list.
    bool first = true;
    for (pf::KnownFolder f : pf::kAllKnownFolders) {
      const auto value = files.Folder(f);
      if (!value) continue;
      j += std::string(first ? "" : ",") + JsonQuote(pf::KnownFolderName(f)) + ":" + JsonQuote(*value);
      first = false;
    }
    j += "},\"hives\":[";
    const auto sources = system->Sources();
    for (size_t i = 0; i < sources.size(); ++i)
      j += std::string(i ? "," : "") + "{\"what\":" + JsonQuote(sources[i].what) +
           ",\"file\":" + JsonQuote(sources[i].file.string()) + ",\"state\":" + JsonQuote(sources[i].state) + "}";
    // Gives bare JSON words, without quotes, so that readers get real booleans.
    auto part = [](bool available) { return available ? "true" : "false"; };
    j += std::string("],\"registry\":") + part(system->registry().Available()) +
         ",\"services\":" + part(system->services().Available()) +
         ",\"winsock\":" + part(system->winsock().Available()) +
         ",\"processes\":" + std::to_string(processes) +
         ",\"service_count\":" + std::to_string(system->services().List().size()) +
         ",\"winsock_providers\":" + std::to_string(system->winsock().List().size()) + "}";
    out.Line(j);
  } else {
    using kvscan::TextEscape;
    out.Line("System: " + std::string(pf::SystemKindName(system->Kind())) + ", " + TextEscape(system->Description()));
    // The hint appears only when there was a choice to make: more than one profile and no --user.
    // With a single profile there is nothing else to pick.
    out.Line("Current user: " + TextEscape(system->CurrentUser()) +
             (args.user.empty() && users.size() > 1 ? " (the first profile; --user picks another)" : ""));
    out.Line("Users:");
    for (const auto& u : users) out.Line("  " + TextEscape(u.name) + "  " + TextEscape(u.profile_folder));
    out.Line("Known folders:");
    for (pf::KnownFolder f : pf::kAllKnownFolders)
      if (const auto value = files.Folder(f)) out.Line("  " + std::string(pf::KnownFolderName(f)) + "  " + TextEscape(*value));
    // A part the system has says how much of it there is; one it lacks says so.
    auto part = [](const char* name, bool available, const std::string& count, const char* none) {
      return std::string(name) + (available ? ": " + count : std::string(": none (") + none + ")");
    };
    const auto sources = system->Sources();
    if (!sources.empty()) out.Line("Hives:");
    // A source without a file shows "-" so that the columns of the line stay in place.
    for (const auto& src : sources)
      out.Line("  " + TextEscape(src.what) + "  " + (src.file.empty() ? std::string("-") : TextEscape(src.file.string())) +
               "  " + TextEscape(src.state));
    out.Line(part("Registry", system->registry().Available(), "yes", "its scanners find nothing"));
    out.Line(part("Services", system->services().Available(), std::to_string(system->services().List().size()),
                  "its scanner finds nothing"));
    out.Line(part("Winsock providers", system->winsock().Available(), std::to_string(system->winsock().List().size()),
                  "its scanner finds nothing"));
    out.Line(part("Processes", system->processes().Available(), std::to_string(processes), "not running"));
  }
  return out.Close() ? kExitClean : kExitError;
}

// Sorts the named paths into what can be scanned and what cannot, and fills the request for
// RunKindScan. A bad path does not stop the others: it travels along as an error entry in `roots`,
// so that it is reported and counted with the scan.
int RunScan(const Args& args) {
  kvscan::KindScanRequest request;
  request.kind = args.kind_param ? kv::stCommandLine : kv::stCustom;
  request.paths = ProgramPathsFor(args.home);
  if (std::string why = kv::CreateProgramFolders(request.paths); !why.empty()) {
    // A scan of named paths does not need them: it runs, and says what it lacks.
    std::fprintf(stderr, "kvscan: the program's folders cannot be used (%s): no ignore list, no scan log\n",
                 kvscan::TextEscape(why).c_str());
    // Going on helps mainly together with --db. Without it, DatabaseDirOf below tries to create
    // the same folders again and ends the run if that fails too.
    request.program_folders = false;
  }
  request.database_dir = DatabaseDirOf(args);
  if (request.database_dir.empty()) return kExitError;
  std::error_code ec;
  if (!fs::is_directory(request.database_dir, ec)) {
    std::fprintf(stderr, "kvscan: database folder not found: %s\n",
                 kvscan::TextEscape(kv::PathUtf8(request.database_dir)).c_str());
    return kExitError;
  }
  // The place rules expand with the inspected system's folders, and a
  // Windows path ("C:\Users") names a place on its volume.
  request.system = InspectedSystemOf(args);
  if (!request.system) return kExitError;
  const bool offline = !args.system_root.empty();
  for (const auto& named : args.paths) {
    std::string p = named;
    // True for a drive letter ("C:\Users") and for a leading backslash ("\Users"). It counts only
    // with --system: on the local host such a text is an ordinary path and is left as typed.
    const bool windows_path = p.size() >= 2 && (p[1] == ':' || p[0] == '\\');
    using Root = kv::TFileScanner::Root;
    if (offline && windows_path) {
      // Maps the path below the mounted volume. A path with no place there becomes an error entry
      // under the name the user typed, and the loop goes on to the next one.
      const auto host = request.system->files().HostPath(p);
      if (!host) {
        request.roots.push_back({Root::kError, p, "not on the inspected system's volume"});
        continue;
      }
      // From here on the host path is used, both to read the file and as the name it carries in
      // the request.
      p = host->string();
    }
    struct stat st {};
    // StatPath answers false with the reason in errno, so errno must be read in this branch before
    // another call can overwrite it.
    if (!kv::StatPath(p, st)) {
      request.roots.push_back({Root::kError, p, std::strerror(errno)});
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      request.roots.push_back({S_ISDIR(st.st_mode) ? Root::kFolder : Root::kFile, p, ""});
      // Folders and regular files go into both lists; errors and skipped entries stay in `roots`
      // alone. If no path can be scanned, the scan still runs, with an empty scan_paths, so that
      // the entries in `roots` get said.
      request.scan_paths.push_back(p);
    } else {
      request.roots.push_back({Root::kSkipped, p, ""});  // named, so the user hears why nothing was read
    }
  }
  // A bitwise OR, so asking twice for a bit does no harm: the default 0x102FF with --archives
  // (0x8000) gives 0x182FF, and --options 0x8000 with --archives stays 0x8000. Setting the field
  // makes the scan use this value in place of the settings' options.
  request.options = static_cast<int32_t>(args.options | args.extra_options);
  request.threads = args.threads;
  // With several threads the files are reported as their checks end, so an order can be promised
  // for one thread only.
  request.in_order = args.threads == 1;
  request.json = args.json;
  request.stop = &g_stop;
  request.clean = args.clean;
  request.cloud = args.cloud;
  request.server = args.server;
  request.allow_reports = args.allow_reports;
  // Runs inside RunKindScan after its load, because the archive states mean nothing before it.
  // Returning true lets the scan go on even with a damaged archive.
  request.after_load = [] {
    SayArchiveStates(ArchiveStates());
    return true;
  };
  kv::FolderWalker::RaiseDescriptorLimit();
  InstallInterruptHandler();
  // The request owns the inspected system through a unique_ptr, so it can be moved but not copied.
  // It must not be used here afterwards.
  return kvscan::RunKindScan(std::move(request));
}

int RunDbCommand(const Args& args) {
  if (!args.paths.empty()) return Usage("db takes no paths");
  return RunDb(args);
}

int RunInfoCommand(const Args& args) {
  if (args.paths.size() != 1) return Usage("info takes exactly one file");
  return RunInfo(args.paths[0]);
}

int RunSystemCommand(const Args& args) {
  if (!args.paths.empty()) return Usage("system takes no paths");
  return RunSystem(args);
}

// The words after "settings" arrive in args.paths ("show", or "set", NAME, VALUE) and are checked
// by RunSettings, not here. The ignore, logs and quarantine commands pass theirs on in the same
// way.
int RunSettingsCommand(const Args& args) {
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  return kvscan::RunSettings(*folders, args.paths, args.json, ExecutableDir() / kKvcleanFile);
}

int RunIgnoreCommand(const Args& args) {
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  return kvscan::RunIgnore(*folders, args.paths, args.json);
}

int RunLogsCommand(const Args& args) {
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  return kvscan::RunLogs(*folders, args.paths, args.json);
}

int RunScannersCommand(const Args& args) {
  if (!args.paths.empty()) return Usage("scanners takes no paths");
  const fs::path database_dir = DatabaseDirOf(args);
  if (database_dir.empty()) return kExitError;
  // InspectedSystemOf and not OpenSystem, because the list includes the database's place rules,
  // which expand with the folders of the system named to the engine.
  const auto system = InspectedSystemOf(args);
  if (!system) return kExitError;
  return kvscan::RunScannerList(database_dir, *system, args.json);
}

int RunQuarantineCommand(const Args& args) {
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  // Opened without the engine, as no database is loaded here. A restore needs the system to know
  // where files and registry records go back to.
  const auto system = OpenSystem(args);
  if (!system) return kExitError;
  return kvscan::RunQuarantine(*folders, *system, args.paths, args.json);
}

// Needs the program's folders even when --db names another database folder, as the request carries
// their paths too.
int RunUpdateCommand(const Args& args) {
  if (!args.paths.empty()) return Usage("update takes no paths");
  kvscan::UpdateRequest request;
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  request.paths = *folders;
  request.database_dir = DatabaseDirOf(args);
  if (request.database_dir.empty()) return kExitError;
  request.server = args.server;
  request.json = args.json;
  request.stop = &g_stop;
  request.allow_reports = args.allow_reports;
  request.allow_downgrade = args.allow_downgrade;
  // Unpacks the pair into two fields in the order BYTES, SECONDS: "--min-rate 2048:30" sets 2048
  // bytes a second over a window of 30 seconds.
  if (args.min_rate) std::tie(request.min_rate_bytes_per_s, request.min_rate_window_s) = *args.min_rate;
  InstallInterruptHandler();
  return kvscan::RunUpdate(request);
}

// quick, full and flash: the kind is the command's name.
int RunKindCommand(const Args& args) {
  if (!args.paths.empty()) return Usage(args.command + " takes no paths");
  kvscan::KindScanRequest request;
  // Whatever is neither quick nor full becomes a flash scan. That holds because kCommands sends
  // just these three names here; a new command that shares this function needs its own case.
  request.kind = args.command == "quick" ? kv::stQuick : args.command == "full" ? kv::stFull : kv::stFlash;
  const auto folders = ProgramFoldersOf(args);
  if (!folders) return kExitError;
  request.paths = *folders;
  request.database_dir = DatabaseDirOf(args);
  if (request.database_dir.empty()) return kExitError;
  request.system = InspectedSystemOf(args);
  if (!request.system) return kExitError;
  request.json = args.json;
  request.threads = args.threads;
  request.stop = &g_stop;
  request.clean = args.clean;
  // Passed as bits to add, while `options` stays empty: the check options of the settings apply,
  // and --archives or --all-containers widens them for this run.
  request.extra_options = static_cast<int32_t>(args.extra_options);
  request.allow_reports = args.allow_reports;
  kv::FolderWalker::RaiseDescriptorLimit();
  InstallInterruptHandler();
  return kvscan::RunKindScan(std::move(request));
}

// Without a path there would be nothing to check, and such a scan must not pass for a clean one.
int RunScanCommand(const Args& args) {
  if (args.paths.empty()) return Usage("scan needs at least one path");
  return RunScan(args);
}

// One command of kvscan: its name, what runs it (after the options were
// checked against it) and its part of the usage text's command list.
struct Command {
  const char* name;
  // Gets the finished Args and returns the exit status of the process.
  int (*run)(const Args& args);
  // Its lines below "Commands:" (without the last line's end); "" when an
  // earlier command's lines describe it too.
  const char* help;
  // Run refuses --clean for a command without this flag, so that a user does not believe something
  // was removed.
  bool clean;             // takes --clean
  bool container_budget;  // --container-budget is set before it runs
  // Set for ignore and quarantine. ParseArgs then puts an unknown "-x" word among the paths and
  // leaves it to the command to judge. Options that ParseArgs knows itself, such as --json, are
  // still taken by it.
  bool own_options;       // arguments that look like options are its own (--file, --all...)
};

// In the order of the usage text.
constexpr Command kCommands[] = {
    {"scan", RunScanCommand, R"(  scan   check files and folders (folders recursively) against the database)", true, true, false},
    {"quick", RunKindCommand, R"(  quick  scan the inspected system's usual places (on Linux: the home
         folder, the desktop, autostart and application folders, /tmp,
         /var/tmp, /usr/local/bin, ~/.local/bin) for executable and
         document extensions; full: every file system that holds files (not
         /proc, /sys, /dev, /run or network mounts); flash: the system
         scanners only. Quick and full first run the system scanners:
         registry settings malware bends (unless SkipHacks), running
         processes, autoruns (on Linux: XDG autostart, systemd units, cron,
         rc.local), Winsock providers, browser helpers, COM servers,
         services and the database's place rules. The ignore list
         applies, and a scan log is written
         when the settings say so (AutomaticLog))", true, true, false},
    {"full", RunKindCommand, "", true, true, false},
    {"flash", RunKindCommand, "", true, true, false},
    {"db", RunDbCommand, R"(  db     show the loaded database: state of each archive, versions, dates,
         signature and place counts)", false, false, false},
    {"update", RunUpdateCommand, R"(  update bring the signature databases (and language files) up to date from
         the update server of the settings (UpdateUrl, with their proxy and
         credentials; without a proxy there, https_proxy and no_proxy of the
         environment), or from URL; every download is checked (size, MD5,
         and the signature when the program has an update key) before it
         replaces anything. Only dbmain.kvb and dbaddon.kvb are installed
         as databases; one that loads with no signatures, or is older than
         the installed one (by version, then date), is refused unless
         --allow-downgrade (a deliberate roll-back). A download that gets
         fewer than 1024 bytes a second over 60 seconds fails (--min-rate
         BYTES:SECONDS sets the floor; 0 bytes: none). One update at a time
         per database folder: another one waits. Prints the versions before
         and after. Exit 0 updated, up to date or nothing installed, 1
         failed (the installed database still works), 2 bad arguments)", false, false, false},
    {"info", RunInfoCommand, R"(  info   print the file information record of FILE (JSON, one line))", false, false, false},
    {"scanners", RunScannersCommand, R"(  scanners
         what each system scanner of a quick scan would look at (hacks,
         processes, autoruns, Winsock providers, browser helpers, COM
         servers, services, places), with the count, without checking it)", false, false, false},
    {"system", RunSystemCommand, R"(  system what the inspected system is: kind, users and profile folders,
         known folders, which parts it has (registry, services, Winsock,
         processes))", false, false, false},
    {"settings", RunSettingsCommand, R"(  settings
         show the program's settings (config.dat), or set one by its name
         (TerminateIE, AutomaticLog, WarnOutdatedDays, Language, UpdateUrl,
         SkipLarge...); VALUE "-" reads it from standard input, which is the
         only way the proxy Password is taken (it is never shown);
         Autorun and ContextMenu also switch this user's desktop (the
         autostart entry of kvclean -flash, the "scan with" item))", false, false, false},
    {"ignore", RunIgnoreCommand, R"(  ignore the ignore list (exclusions.dat): findings it covers are not
         reported; a folder or key entry covers everything below it. ROOT is
         HKLM, HKCU, HKCR, HKU or a full root name; N is the entry's number
         as "ignore list" shows it)", false, false, true},
    {"logs", RunLogsCommand, R"(  logs   the scan logs in the log folder, oldest first: list them, print
         or delete one by its number, or print the folder's path)", false, false, false},
    {"quarantine", RunQuarantineCommand, R"(  quarantine
         what cleaning kept (QuarantineDir): list the records (GUID, date,
         category, object, detection name; damaged ones say why), put
         records back where they came from (a file whose place is taken by
         a different file is restored beside it; registry records on the
         Windows system given with --system), or delete them)", false, false, true},
};

// The command named `name`; null when there is none.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

std::string UsageText() {
  // Commands with an empty help text are left out, so full and flash do not leave blank lines; the
  // text of quick describes them. A new row in kCommands shows up here by itself, but the syntax
  // lines of kUsageHead are kept by hand.
  std::string text = kUsageHead;
  for (const Command& c : kCommands)
    if (*c.help) text += std::string(c.help) + "\n";
  return text + kUsageRest;
}

// Reads the command line into `args`; an exit status when it ends the run
// (--help, --version, or a mistake, said with the usage).
std::optional<int> ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(UsageText().c_str(), stdout);
      return kExitClean;
    }
    if (a == "--version") {
      std::printf("kvscan %s\n", KV_VERSION);
      return kExitClean;
    }
    if (a == "--db") {
      // Unlike --home or --system this takes an empty value, which DatabaseDirOf treats as if --db
      // had not been given.
      if (++i >= argc) return Usage("--db needs a folder");
      args.db = argv[i];
    } else if (a == "--system") {
      if (++i >= argc || !*argv[i]) return Usage("--system needs the folder where a Windows volume is mounted");
      args.system_root = argv[i];
    } else if (a == "--user") {
      if (++i >= argc || !*argv[i]) return Usage("--user needs a profile name");
      args.user = argv[i];
    } else if (a == "--drive") {
      // "D" or "D:"
      const std::string letter = ++i < argc ? argv[i] : "";
      // A missing value arrives as an empty string. Its length already fails the first half of the
      // test, so letter[0] is read only when there is a character. The cast to unsigned char is
      // needed because isalpha is undefined for negative char values.
      if ((letter.size() != 1 && (letter.size() != 2 || letter[1] != ':')) ||
          !std::isalpha(static_cast<unsigned char>(letter[0])))
        return Usage("--drive needs a drive letter");
      args.drives += static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    } else if (a == "--home") {
      if (++i >= argc || !*argv[i]) return Usage("--home needs a folder");
      args.home = argv[i];
    } else if (a == "--options") {
      if (++i >= argc || !ParseOptions(argv[i], args.options))
        return Usage("--options needs a number (decimal or 0x-hexadecimal, 32 bits)");
    } else if (a == "--threads") {
      uint32_t n = 0;
      // The range test follows ParseOptions in the same condition, so `n` is looked at only after
      // it was really read. 0 threads is refused, as no file would be checked.
      if (++i >= argc || !ParseOptions(argv[i], n) || n < 1 || n > 256)
        return Usage("--threads needs a number from 1 to 256");
      args.threads = n;
    } else if (a == "--server") {
      if (++i >= argc || !*argv[i]) return Usage("--server needs the address of an update folder");
      args.server = argv[i];
    } else if (a == "--archives") {
      args.extra_options |= KV_OPT_ARCHIVES;
    } else if (a == "--all-containers") {
      // Includes the archive bit, so --all-containers alone covers ZIP and the like too, and
      // giving both options changes nothing.
      args.extra_options |= KV_OPT_ARCHIVES | KV_OPT_OTHER_CONTAINERS;
    } else if (a == "--container-budget") {
      uint32_t n = 0;
      if (++i >= argc || !ParseOptions(argv[i], n) || n < 1 || n > 1048576)
        return Usage("--container-budget needs a number of MiB from 1 to 1048576");
      args.container_budget_mib = n;
    } else if (a == "--json") {
      args.json = true;
    } else if (a == "--clean") {
      args.clean = true;
    } else if (a == "--cloud") {
      args.cloud = true;
    } else if (a == "--allow-reports") {
      args.allow_reports = true;
    } else if (a == "--allow-downgrade") {
      args.allow_downgrade = true;
    } else if (a == "--min-rate") {
      uint32_t bytes = 0, seconds = 0;
      const std::string v = ++i < argc ? argv[i] : "";
      const size_t colon = v.find(':');
      // Both numbers must be there: "1024" has no colon, and "1024:" fails because ParseOptions
      // refuses an empty text. The limit of 1 << 30 bytes keeps the value inside a `long` where
      // that has 32 bits.
      if (colon == std::string::npos || !ParseOptions(v.substr(0, colon), bytes) ||
          !ParseOptions(v.substr(colon + 1), seconds) || seconds < 1 || seconds > 86400 || bytes > (1u << 30))
        return Usage("--min-rate needs BYTES:SECONDS (bytes a second over a window of 1 to 86400 seconds; 0 bytes: "
                     "no floor)");
      args.min_rate = std::make_pair(static_cast<long>(bytes), static_cast<long>(seconds));
    } else if (a == "--kind") {
      if (++i >= argc || (std::string(argv[i]) != "param" && std::string(argv[i]) != "custom"))
        return Usage("--kind needs custom or param");
      args.kind_param = std::string(argv[i]) == "param";
    } else if (a == "--") {
      // Takes all remaining words as paths, so a file named "-x" or "--json" can be given. The
      // command has to stand before "--", otherwise Run finds none.
      for (++i; i < argc; ++i) args.paths.push_back(argv[i]);
    } else if (const Command* command = FindCommand(args.command);
               a.size() > 1 && a[0] == '-' && command && command->own_options) {
      // Works once the command has been read: "quarantine restore --all" reaches this line, while
      // "--all quarantine" ends as an unknown option.
      args.paths.push_back(a);  // the command's own options (--file, --folder, --key, --value, --all)
    } else if (a.size() > 1 && a[0] == '-') {
      // A single "-" is not an option, owing to the length test, and goes on as a plain word.
      // "settings set NAME -" depends on that to read the value from standard input.
      return Usage("unknown option " + a);
    } else if (args.command.empty()) {
      // The first word that is not an option is the command, later ones are its arguments. Options
      // may stand before or after it.
      args.command = a;
    } else {
      args.paths.push_back(a);
    }
  }
  return std::nullopt;
}

// Turns the parsed Args into one command run. The checks come in a fixed order, and the first that
// fails gives the message: an unknown command with --clean is told about --clean, not about the
// command.
int Run(int argc, char** argv) {
  Args args;
  // A filled optional ends the run, and its value may well be 0: --help and --version come this
  // way too.
  if (const auto status = ParseArgs(argc, argv, args)) return *status;
  if (args.command.empty()) return Usage("no command given");
  if (args.allow_reports) {
    // Error reports go out only when asked here and allowed by the settings.
    kv::TSettingsModel settings;
    settings.LoadFromFile(ProgramPathsFor(args.home).ConfigFile);
    // Needs both consents, the option and the setting. Without them no transport is installed, and
    // main skips its wait for reports.
    if (settings.ReportStatistics) {
      kv::InstallHttpReportTransport();
      kv::EnableErrorReports(settings);
    }
  }
  if (!args.user.empty() && args.system_root.empty()) return Usage("--user goes with --system");
  if ((args.allow_downgrade || args.min_rate) && args.command != "update")
    return Usage("--allow-downgrade and --min-rate go with update");
  if (!args.drives.empty() && args.system_root.empty()) return Usage("--drive goes with --system");
  const Command* command = FindCommand(args.command);
  if (args.clean && !(command && command->clean)) return Usage("--clean goes with scan, quick, full or flash");

  // The container budget is set before a scan runs; an unknown command is
  // said after it.
  if ((!command || command->container_budget) && args.container_budget_mib) {
    // Turns MiB into bytes: 256 << 20 is 268435456. The widening to 64 bits must come before the
    // shift, since the highest allowed value, 1048576 MiB, is 2^40 bytes and would be lost in 32
    // bits.
    const std::string why =
        kv::TVirusChecker::SetContainerBudget(static_cast<int64_t>(args.container_budget_mib) << 20);
    if (!why.empty()) {
      std::fprintf(stderr, "kvscan: the container budget was refused: %s\n", why.c_str());
      return kExitError;
    }
  }
  // Has to stay before the call below, which uses the pointer. The checks above allow for null.
  if (!command) return Usage("unknown command " + args.command);
  return command->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  // argc and argv are taken from this object from here on, so it stands outside the try block and
  // lives until main returns.
  kv::platform::ConsoleArguments arguments(argc, argv);
  argc = arguments.argc();
  argv = arguments.argv();
  // The boundary of every command: whatever escapes is named, never a crash.
  try {
    // The status is kept in a variable so that the wait for reports can happen between the end of
    // the command and the return.
    const int status = Run(argc, argv);
    // Reports of this run (--allow-reports) get a moment to arrive.
    if (kv::TReportError::IsEnabled()) kv::TReportError::WaitForPending(3000);
    return status;
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, which bad_alloc derives from. It
    // prints a fixed text, so it needs no new string when memory has run out.
    std::fprintf(stderr, "kvscan: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvscan: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kvscan: unknown failure\n");
  }
  // Reached only after one of the handlers above, so a run that ended in an exception gives status
  // 2 and cannot be taken for a clean scan.
  return kExitError;
}
