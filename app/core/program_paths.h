// The program's own folders and files: where settings, logs, the quarantine,
// the ignore list and the signature databases live. Each folder value ends
// with the path separator.
//
// On Linux:
//   UserDataDir    $XDG_DATA_HOME (or ~/.local/share) + "kelvo-sweeper/"
//   CommonDataDir  "/var/lib/kelvo-sweeper/" when it can be written, else
//                  "kelvo-sweeper-common/" beside UserDataDir
//   TempRoot       $TMPDIR (or /tmp)
// With a home folder (kvscan --home DIR, or KVSWEEPER_HOME) everything lives
// under it instead: DIR/User/, DIR/Common/, DIR/Temp/ (TempRoot). The
// program's own temporary folder, TempDir, is made fresh in TempRoot by
// ProgramTempDir (below), never at a name fixed in advance. The rest follows:
// LogDir, QuarantineDir, ConfigFile under UserDataDir; ExclusionsFile and
// DatabaseDir under CommonDataDir; LanguagesDir under AppDir.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kv {

struct ProgramPaths {
  // TempDir is empty until a ProgramTempDir sets it.
  std::filesystem::path UserDataDir, CommonDataDir, TempDir, LogDir, QuarantineDir, ConfigFile,
      ExclusionsFile, DatabaseDir, AppDir, LanguagesDir;
  // Languages the updater installed (CommonDataDir + "Languages/"); read
  // after LanguagesDir, the ones installed with the program.
  std::filesystem::path UpdatedLanguagesDir;
  // Where the program makes its own temporary folder (TempDir): a folder
  // other users may write to (/tmp) or, with a home folder, DIR/Temp/, which
  // may hold the user's own files as well.
  std::filesystem::path TempRoot;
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
// LogDir, QuarantineDir, DatabaseDir), with their parents; the quarantine
// is made the user's alone (0700). Returns "" or why a folder could not be
// used. The temporary folder is not among them: see ProgramTempDir.
[[nodiscard]] std::string CreateProgramFolders(const ProgramPaths& paths);

// The program's own temporary folder (TempDir) for as long as this lives:
// a new folder in TempRoot named "kelvo-sweeper-" and random characters,
// the user's alone (0700), so that nobody can prepare it, or a link in its
// place, in advance. When this ends it is removed with everything in it;
// nothing else in TempRoot is touched.
class ProgramTempDir {
 public:
  // Makes the folder and sets paths.TempDir to it (ending with the
  // separator); when it cannot be made, paths.TempDir is left empty and
  // Error() says why.
  explicit ProgramTempDir(ProgramPaths& paths);
  ~ProgramTempDir();
  ProgramTempDir(const ProgramTempDir&) = delete;
  ProgramTempDir& operator=(const ProgramTempDir&) = delete;

  // The folder (without the trailing separator); empty when none was made.
  const std::filesystem::path& Path() const { return path_; }
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// When `database_dir` holds neither archive, copies the archives of
// `bundled_dir` into it, each through a temporary file renamed into place,
// so that a reader never sees half an archive. Returns "" or why it failed
// (nothing is left half-written).
std::string SeedDatabase(const std::filesystem::path& database_dir, const std::filesystem::path& bundled_dir);

}  // namespace kv
