// The program's own folders and files: where settings, logs, the quarantine,
// the ignore list and the signature databases live. Each folder value ends
// with the path separator.
//
// On Linux:
//   UserDataDir    $XDG_DATA_HOME (or ~/.local/share) + "kelvo-sweeper/"
//   CommonDataDir  "/var/lib/kelvo-sweeper/" when it can be written, else
//                  "kelvo-sweeper-common/" beside UserDataDir
//   TempDir        $TMPDIR (or /tmp) + "kelvo-sweeper-<uid>/", the user's
//                  own (created 0700; refused when someone else owns it or
//                  it is not a real folder)
// With a home folder (kvscan --home DIR, or KVSWEEPER_HOME) everything lives
// under it instead: DIR/User/, DIR/Common/, DIR/Temp/. The rest follows:
// LogDir, QuarantineDir, ConfigFile under UserDataDir; ExclusionsFile and
// DatabaseDir under CommonDataDir; LanguagesDir under AppDir.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kv {

struct ProgramPaths {
  std::filesystem::path UserDataDir, CommonDataDir, TempDir, LogDir, QuarantineDir, ConfigFile,
      ExclusionsFile, DatabaseDir, AppDir, LanguagesDir;
  // Languages the updater installed (CommonDataDir + "Languages/"); read
  // after LanguagesDir, the ones installed with the program.
  std::filesystem::path UpdatedLanguagesDir;
  // Where the running copies of the window and the tray mark themselves
  // (outside TempDir, which the window deletes when it ends): DIR/Run/ with
  // a home folder, else $XDG_RUNTIME_DIR/kelvo-sweeper/, else
  // $TMPDIR/kelvo-sweeper-run-<uid>/.
  std::filesystem::path InstanceDir;
};

// A folder installed with the program (the bundled database "db", the
// languages "Languages"): beside the program in a build tree, else in the
// installed share folder (AppDir/../share/kelvo-sweeper/NAME); the first
// when neither exists.
std::filesystem::path BundledDir(const std::filesystem::path& app_dir, const std::string& name);

struct ProgramPathsInput {
  // A home folder that holds everything (--home, KVSWEEPER_HOME); empty for
  // the usual places.
  std::filesystem::path home;
  // The folder of the program file.
  std::filesystem::path app_dir;
  // The environment ($XDG_DATA_HOME, $HOME, $TMPDIR); getenv by default.
  std::function<std::optional<std::string>(const char*)> environment;
  // Whether the shared folder under /var/lib may be used; by default, when
  // it (or /var/lib, to create it in) can be written.
  std::function<bool(const std::filesystem::path&)> writable;
};

ProgramPaths ComputeProgramPaths(const ProgramPathsInput& input);

// The home folder the environment names (KVSWEEPER_HOME), if any.
std::filesystem::path HomeFromEnvironment();

// Creates the folders that exist from the start (UserDataDir, CommonDataDir,
// TempDir, LogDir, QuarantineDir, DatabaseDir), with their parents. TempDir
// is made the user's own (0700) and refused when it is a link or belongs to
// someone else. Returns "" or why a folder could not be used.
std::string CreateProgramFolders(const ProgramPaths& paths);

// When `database_dir` holds neither archive, copies the archives of
// `bundled_dir` into it, each through a temporary file renamed into place,
// so that a reader never sees half an archive. Returns "" or why it failed
// (nothing is left half-written).
std::string SeedDatabase(const std::filesystem::path& database_dir, const std::filesystem::path& bundled_dir);

}  // namespace kv
