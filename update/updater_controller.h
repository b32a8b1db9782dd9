// TUpdaterController: one update run. It reads the server's manifests,
// compares the database manifest with the files installed here (by MD5),
// downloads what differs into the temporary folder, checks each download
// (size and MD5 as the manifest says, and its signature when the program
// has a key), and installs it:
//   - the signature databases "dbmain.kvb" and "dbaddon.kvb" into
//     DatabaseDir, then the engine reloads. Before it replaces anything a
//     downloaded database is loaded on its own (inspect_database) and
//     refused, the installed one kept, when it does not load, when it holds
//     no signatures where the installed one had some (or neither archive
//     would have any), or when it is older than the installed one (by its
//     version, then its build time) unless a roll-back is asked for; the
//     manifest's version is checked already before the download. Other
//     ".kvb" names are not installed;
//   - ".lng" language files into LanguagesDir: on Linux a folder of the
//     program's data (the program's own folder is the system's), read over
//     the languages installed with the program (BundledLanguagesDir);
//   - program packages and files are not installed on Linux, where the
//     system's packages install programs: a newer version is only named.
// An installed file is replaced atomically: the new copy is written beside
// it, flushed and renamed into place; the one it replaces is kept until the
// engine has loaded the new one, and put back when that load fails. A power
// cut at any moment leaves each archive either old or new, never half.
//
// One run at a time per database folder (FolderLock, across processes): a
// run that finds another one going says so and waits for it, then compares
// with what that one installed. Downloads get names of their own.
//
// The run is synchronous (a window runs it on a worker thread); Cancel()
// from another thread ends it within about a second, also while it waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "update/manifest.h"
#include "update/update_signature.h"

namespace kv {

enum class TUpdaterState { usIdle, usChecking, usDownloading, usInstalling, usUpToDate };

class IUpdaterView {
 public:
  virtual ~IUpdaterView() = default;
  virtual void UpdaterState(TUpdaterState state) = 0;
  // Percent of the run's bytes, the current file's name, size and percent.
  virtual void UpdaterProgress(int total_percent, const std::string& file, uint64_t file_size,
                               int file_percent) = 0;
  // The message a user sees, and the reason behind it (for logs and kvscan).
  virtual void UpdaterError(const std::string& message, const std::string& detail) = 0;
  // Something worth saying on the way: an installed file, a newer program
  // version, how downloads are checked.
  virtual void UpdaterNotice(const std::string& text) = 0;
};

struct UpdatePaths {
  std::filesystem::path DatabaseDir, LanguagesDir, BundledLanguagesDir, CommonDataDir, AppDir, TempDir;
};

// What the engine makes of one archive file loaded on its own.
struct ArchiveFacts {
  std::string error;          // why it does not load; "" when it does
  std::string version, date;  // its "info" entry
  uint64_t signatures = 0;    // its signature records
};

struct UpdateOptions {
  std::string update_url;           // the setting UpdateUrl
  std::string built_in_url;         // used when the setting is empty
  HttpSettings http;
  std::optional<UpdatePublicKey> key;  // nullopt: size and MD5 only
  std::string running_version;
  // Reloads the signature databases after `archive` was installed; returns
  // "" or why that archive did not load.
  std::function<std::string(const std::string& archive)> reload_database;
  // Loads `file` on its own as the archive named `archive` ("dbmain.kvb" or
  // "dbaddon.kvb"), leaving the loaded database alone; when empty, a
  // database is installed whatever it holds and the reload decides.
  std::function<ArchiveFacts(const std::filesystem::path& file, const std::string& archive)> inspect_database;
  // Installs a database older than the installed one (a deliberate roll-back).
  bool allow_downgrade = false;
  // Called once when the run installed the main database where there was
  // none (a new installation); the caller may announce it.
  std::function<void()> on_new_install;
};

class TUpdaterController {
 public:
  // NothingInstalled: the server offered files that differ from the ones
  // here, but none of them is one this program installs.
  enum class Outcome { UpToDate, Updated, NothingInstalled, Failed, Cancelled };

  TUpdaterController(IUpdaterView* view, UpdatePaths paths, UpdateOptions options);

  Outcome Update();
  void Cancel();

  // The server's program version when it differs from the running one.
  const std::string& NewVersion() const { return new_version_; }
  // The installed files considered, name -> MD5 (upper-case hexadecimal).
  std::map<std::string, std::string> InstalledFiles() const;

  // Texts of the run's failures, as a user sees them.
  static constexpr const char* kUpdateError = "Error occured while updating. Try again later.";
  static constexpr const char* kDownloadError = "An error occured while downloading updates. Try again later.";
  static constexpr const char* kInstallError = "Error occured while installing updates. Try again later.";

 private:
  Outcome Fail(const char* message, const std::string& detail);
  // Where a file of this name is installed; empty when it is not (with why).
  std::filesystem::path TargetFor(const std::string& name, std::string& why) const;
  // Checks the download against its manifest entry; "" or why it fails.
  std::string Verify(const std::filesystem::path& file, const ManifestFile& entry) const;
  // Puts the file in place (and reloads); "" or why it failed.
  std::string Install(const std::filesystem::path& file, const std::filesystem::path& target);
  // Why a database of this version and date must not replace `installed`
  // (by age); "" when it may.
  std::string RefuseOlder(const std::string& version, const std::string& date,
                          const std::optional<ArchiveFacts>& installed) const;
  // Why the downloaded database `file` must not replace `installed`; "".
  std::string RefuseDatabase(const std::filesystem::path& file, const std::string& name,
                             const std::optional<ArchiveFacts>& installed) const;

  IUpdaterView* view_;
  UpdatePaths paths_;
  UpdateOptions options_;
  std::string new_version_;
  std::atomic<bool> cancelled_{false};
  std::mutex client_mutex_;
  HttpClient* client_ = nullptr;  // the run's client, for Cancel()
};

}  // namespace kv
