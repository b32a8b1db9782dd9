/*
 * Works out where the program's folders lie, creates them and fills an empty database folder.
 * ComputeProgramPaths comes first and creates nothing; it asks the disk only whether the shared
 * folder can be written and where bundled folders are. CreateProgramFolders and ProgramTempDir
 * then work from its result, the latter filling in TempDir, which stays empty until then.
 * SeedDatabase stands apart and takes its two folders directly.
 */
#include "app/core/program_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "lib/os_path.h"
#include "platform/private_folder.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kArchives[] = {"dbmain.kvb", "dbaddon.kvb"};

// A folder value: the path with one trailing separator.
fs::path Folder(const fs::path& p) {
  // Separators at the end are stripped before one is added, so "/a" and "/a//" both become "/a/".
  auto s = p.native();
  constexpr auto separator = fs::path::preferred_separator;
  while (s.size() > 1 && (s.back() == separator || s.back() == '/')) s.pop_back();
  s += separator;
  return fs::path(s);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the callers' fallbacks apply to it too.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool CanWrite(const fs::path& dir) {
  std::error_code ec;
  // A folder that does not exist yet is judged by its parent, where it would be created. The
  // conditional yields a temporary path, whose life the reference extends.
  const fs::path& asked = fs::exists(dir, ec) ? dir : dir.parent_path();
#ifdef _WIN32
  return ::_waccess(asked.c_str(), 2 /* write */) == 0;
#else
  // Creating an entry in a folder takes both write and search permission.
  return ::access(asked.c_str(), W_OK | X_OK) == 0;
#endif
}


}  // namespace

fs::path HomeFromEnvironment() {
  const auto v = GetEnv("KVSWEEPER_HOME");
  return v ? fs::path(*v) : fs::path();
}

ProgramPaths ComputeProgramPaths(const ProgramPathsInput& input) {
  // A function left empty in the input falls back to the process's own environment or the real
  // access check, so a caller can replace either one alone.
  auto env = input.environment ? input.environment : GetEnv;
  auto writable = input.writable ? input.writable : CanWrite;
  ProgramPaths p;
  if (!input.home.empty()) {
    p.UserDataDir = Folder(input.home / "User");
    p.CommonDataDir = Folder(input.home / "Common");
    p.TempRoot = Folder(input.home / "Temp");
    p.InstanceDir = Folder(input.home / "Run");
  } else {
#ifdef _WIN32
    // The user's and all users' application data, and the user's temporary
    // folder, as Windows' environment gives them.
    const fs::path app_data = Utf8Path(env("APPDATA").value_or(env("USERPROFILE").value_or("C:\\")));
    const fs::path common = Utf8Path(env("ProgramData").value_or(env("ALLUSERSPROFILE").value_or("C:\\ProgramData")));
    const fs::path temp = Utf8Path(env("TMP").value_or(env("TEMP").value_or(PathUtf8(app_data))));
    p.UserDataDir = Folder(app_data / "Kelvo" / "Sweeper");
    p.CommonDataDir = Folder(common / "Kelvo" / "Sweeper");
    p.TempRoot = Folder(temp);
    p.InstanceDir = Folder(temp / "Kelvo Sweeper Run");
#else
    // XDG values must be absolute; anything else is ignored.
    fs::path data_home;
    if (auto x = env("XDG_DATA_HOME"); x && (*x)[0] == '/') data_home = *x;
    else data_home = fs::path(env("HOME").value_or("/")) / ".local" / "share";
    p.UserDataDir = Folder(data_home / "kelvo-sweeper");
    const fs::path shared = "/var/lib/kelvo-sweeper";
    // The fallback has a name of its own beside the user's folder, so common and user data stay
    // apart even when both lie under one data home.
    p.CommonDataDir = writable(shared) ? Folder(shared) : Folder(data_home / "kelvo-sweeper-common");
    const fs::path tmp = env("TMPDIR").value_or("/tmp");
    p.TempRoot = Folder(tmp);
    // A relative value is ignored here as well. The fallback's name carries the effective user id,
    // because several users may share the temporary folder.
    if (auto run = env("XDG_RUNTIME_DIR"); run && (*run)[0] == '/') p.InstanceDir = Folder(fs::path(*run) / "kelvo-sweeper");
    else p.InstanceDir = Folder(tmp / ("kelvo-sweeper-run-" + std::to_string(::geteuid())));
#endif
  }
  // From here on the paths follow from the base folders, whichever branch chose them.
  p.LogDir = Folder(p.UserDataDir / "Log");
  p.QuarantineDir = Folder(p.UserDataDir / "Quarantine");
  p.ConfigFile = p.UserDataDir / "config.dat";
  p.ExclusionsFile = p.CommonDataDir / "exclusions.dat";
  p.DatabaseDir = Folder(p.CommonDataDir / "Database");
  p.AppDir = Folder(input.app_dir);
  // Reads p.AppDir, so that has to be set before this line.
  p.LanguagesDir = Folder(BundledDir(p.AppDir, "Languages"));
  p.UpdatedLanguagesDir = Folder(p.CommonDataDir / "Languages");
  return p;
}

fs::path BundledDir(const fs::path& app_dir, const std::string& name) {
  const fs::path beside = app_dir / name;
  const fs::path shared = app_dir / ".." / "share" / "kelvo-sweeper" / name;
  std::error_code ec;
  // The share folder is taken only when it exists and the one beside the program does not.
  // Normalizing removes the "..": for "/usr/bin/" and "db" the result is
  // "/usr/share/kelvo-sweeper/db".
  if (!fs::is_directory(beside, ec) && fs::is_directory(shared, ec)) return shared.lexically_normal();
  return beside;
}

std::string CreateProgramFolders(const ProgramPaths& paths) {
  for (const fs::path& dir : {paths.UserDataDir, paths.CommonDataDir, paths.LogDir, paths.QuarantineDir,
                              paths.DatabaseDir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An error is passed over when the folder is there all the same.
    if (ec && !fs::is_directory(dir)) return dir.string() + ": " + ec.message();
  }
#ifndef _WIN32
  // The quarantine holds copies of the user's files and registry: the
  // user's alone.
  ::chmod(paths.QuarantineDir.c_str(), 0700);
#endif
  return "";
}

ProgramTempDir::ProgramTempDir(ProgramPaths& paths) {
  // Cleared first, so that a failure leaves no earlier folder's name behind.
  paths.TempDir.clear();
  std::error_code ec;
  fs::create_directories(paths.TempRoot, ec);  // DIR/Temp with a home folder; /tmp is there
  const fs::path made = platform::MakeUniqueFolder(paths.TempRoot, "kelvo-sweeper-", error_);
  if (made.empty()) return;
  // path_ keeps the bare path for the removal at the end, while TempDir gets the trailing
  // separator that folder values carry.
  path_ = made;
  paths.TempDir = Folder(made);
}

ProgramTempDir::~ProgramTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // the folder itself (no trailing separator: a link in its place is not followed)
}

std::string SeedDatabase(const fs::path& database_dir, const fs::path& bundled_dir) {
  std::error_code ec;
  // One archive of the list is enough to leave the folder alone, so bundled archives are not mixed
  // into a database that is already there.
  for (const char* name : kArchives)
    if (fs::exists(database_dir / name, ec)) return "";  // already has a database
  // Every archive is copied before any is renamed into place: a seed that
  // fails half-way leaves the folder as empty as it found it.
  std::vector<std::pair<fs::path, fs::path>> staged;  // temporary, final
  auto drop = [&] {
    std::error_code ignored;
    for (const auto& [tmp, final_name] : staged) fs::remove(tmp, ignored);
  };
  std::mt19937_64 rng(std::random_device{}());
  for (const char* name : kArchives) {
    const fs::path from = bundled_dir / name;
    // An archive that is not bundled is skipped; only when none is found does the seeding fail, at
    // the staged.empty() test below.
    if (!fs::is_regular_file(from, ec)) continue;
    fs::create_directories(database_dir, ec);
    // The temporary file lies in the database folder itself, so the rename stays within one file
    // system. The random number keeps two runs at the same time from using one name.
    const fs::path tmp = database_dir / (std::string(".") + name + "." + std::to_string(rng()) + ".tmp");
    // Listed before the copy starts, so that drop also removes a file whose copy broke off.
    staged.emplace_back(tmp, database_dir / name);
    if (!fs::copy_file(from, tmp, ec)) {
      drop();
      return tmp.string() + ": cannot copy the bundled database: " + ec.message();
    }
  }
  if (staged.empty()) return bundled_dir.string() + ": no bundled database to start from";
  for (const auto& [tmp, final_name] : staged) {
    fs::rename(tmp, final_name, ec);
    if (ec) {
      const std::string why = final_name.string() + ": " + ec.message();
      drop();
      return why;
    }
  }
  return "";
}

}  // namespace kv
