/*
 * Runs one update pass from start to end on the calling thread. Update takes the folder lock,
 * fetches the two manifests, queues the entries whose MD5 differs from what InstalledFiles found,
 * and takes each installable one through download, Verify, RefuseDatabase and Install in that
 * order, so a file reaches its final folder after its checks. The checking and installing helpers
 * return an empty string for success or the reason for a failure, which Update passes to Fail. The
 * flag cancelled_ and the mutex-guarded pointer client_ are how Cancel reaches a running Update
 * from another thread.
 */
#include "update/updater_controller.h"

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/long_path.h"
#include "lib/md5.h"
#include "lib/str_utils.h"
#include "update/folder_lock.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Exceptions from reading pass through: InstalledFiles catches them file by file, and Update
// catches those that come out of Verify.
std::string Md5OfFile(const fs::path& file) {
  TFileStreamReadOnly stream(file);
  return MD5ToString(MD5OfStream(stream));
}


// The match is exact, case included. TargetFor, Install and Update rely on it to decide what may
// go into the database folder, what needs a reload and what gets inspected, so a further database
// name has to be added here.
bool IsDatabaseName(const std::string& name) { return name == "dbmain.kvb" || name == "dbaddon.kvb"; }

// "version 1.2 of 2026-12-13 00:00"
std::string AgeText(const std::string& version, const std::string& date) {
  return "version " + (version.empty() ? std::string("(none)") : version) + " of " +
         (date.empty() ? std::string("(no date)") : date);
}

// A name of its own for one download in the temporary folder, which another
// run of this process (or a stale file) may share.
std::string DownloadName(const std::string& name) {
  // The generator is shared by the threads of the process, so each draw is made under the lock.
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard hold(lock);
  // Sixteen hexadecimal digits and the terminator. A draw of 255 would give
  // "dbmain.kvb.00000000000000ff.download".
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return name + "." + suffix + ".download";
}

// The result keeps its dot: "a.b.lng" gives ".lng", and a name without a dot gives "".
std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Copies `from` to `to` and flushes it to the disk; "" or why not.
std::string CopyFlushed(const fs::path& from, const fs::path& to) {
  const int in = OpenPath(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return from.string() + ": " + std::strerror(errno);
  // O_TRUNC lets a copy left half-written by an interrupted run be overwritten from the start.
  const int out = OpenPath(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // The text is built before the close, which may change errno.
    const std::string why = to.string() + ": " + std::strerror(errno);
    ::close(in);
    return why;
  }
  std::vector<char> buffer(1 << 20);
  std::string why;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), static_cast<unsigned>(buffer.size()));  // 1 MiB
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = from.string() + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // A write may take less than it was given. With n = 1000 and a first write of 600, the next
    // one starts at offset 600 and asks for 400.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = WriteSome(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = to.string() + ": " + std::strerror(errno);
        break;
      }
      done += w;
    }
    // The break inside the write loop leaves just that loop; this one stops the reading as well.
    if (!why.empty()) break;
  }
  // The data must be on the disk before Install renames the copy into place; otherwise a power cut
  // could leave the final name pointing at an incomplete file.
  if (why.empty() && FlushDescriptor(out) != 0) why = to.string() + ": " + std::strerror(errno);
  ::close(out);
  ::close(in);
  return why;
}

// A rename changes the folder, not the file, so flushing the file alone does not make the new name
// durable.
void SyncFolder(const fs::path& folder) {
  const int fd = OpenPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Best effort: the rename has happened either way, and some file
    // systems refuse to sync a folder.
    (void)FlushDescriptor(fd);
    ::close(fd);
  }
}

}  // namespace

TUpdaterController::TUpdaterController(IUpdaterView* view, UpdatePaths paths, UpdateOptions options)
    : view_(view), paths_(std::move(paths)), options_(std::move(options)) {}

void TUpdaterController::Cancel() {
  // The flag is set before the abort, so when an aborted request returns, the run already finds it
  // set. The lock then keeps Update from destroying the client while Abort works on it.
  cancelled_ = true;
  std::lock_guard lock(client_mutex_);
  if (client_) client_->Abort();
}

std::map<std::string, std::string> TUpdaterController::InstalledFiles() const {
  std::map<std::string, std::string> files;
  auto add = [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    try {
      // The MD5 is computed before the map entry is made, so a file that raises here adds no
      // entry.
      files[file.filename().string()] = Md5OfFile(file);
    } catch (const std::exception&) {
      // An unreadable file counts as missing: it is downloaded again.
    }
  };
  add(paths_.AppDir / "launcher.exe");
  // An updated language file stands for the one installed with the program.
  for (const fs::path& folder : {paths_.BundledLanguagesDir, paths_.LanguagesDir}) {
    std::error_code ec;
    if (folder.empty()) continue;
    // A folder that is missing or cannot be read sets ec and ends the walk without an exception;
    // the files found up to then stay in the map.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  }
  add(paths_.DatabaseDir / "dbmain.kvb");
  add(paths_.DatabaseDir / "dbaddon.kvb");
  return files;
}

// The error is reported before the idle state, and the fixed return value lets callers end the run
// with "return Fail(...)".
TUpdaterController::Outcome TUpdaterController::Fail(const char* message, const std::string& detail) {
  if (view_) {
    view_->UpdaterError(message, detail);
    view_->UpdaterState(TUpdaterState::usIdle);
  }
  return Outcome::Failed;
}

fs::path TUpdaterController::TargetFor(const std::string& name, std::string& why) const {
  // The name comes from the server's manifest and is appended to a folder below, so one with a
  // folder part could lead out of that folder.
  if (!IsPlainFileName(name)) {
    why = "\"" + name + "\" is not a plain file name";
    return {};
  }
  const std::string ext = Extension(name);
  if (ext == ".kvb") {
    if (IsDatabaseName(name)) return paths_.DatabaseDir / name;
    why = name + " is not a database this program loads";
    return {};
  }
  if (ext == ".lng") return paths_.LanguagesDir / name;
  why = name + " is a program file: on this system the system's packages install programs";
  return {};
}

// The checks go from cheap to costly: the size needs no reading, the MD5 reads the file once, and
// the signature needs a second pass for the SHA-256.
std::string TUpdaterController::Verify(const fs::path& file, const ManifestFile& entry) const {
  const std::string name = entry.LocalName();
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  if (ec) return name + ": " + ec.message();
  if (size != entry.size)
    return name + ": " + std::to_string(size) + " bytes arrived, the manifest says " + std::to_string(entry.size);
  const std::string md5 = Md5OfFile(file);
  if (!SameTextAscii(md5, entry.hash)) return name + ": its MD5 is " + md5 + ", the manifest says " + entry.hash;
  if (options_.key) {
    if (entry.sig.empty()) return name + ": the manifest gives no signature";
    // The SHA-256 is taken from the downloaded file itself. Version and date are part of the
    // signed text, so this also confirms the values that Update used for its age check before the
    // download.
    if (!VerifyUpdateFile(*options_.key, name, FileSha256Hex(file), entry.sig, entry.version, entry.date))
      return name + ": the signature does not match the program's key";
  }
  return "";
}

std::string TUpdaterController::RefuseOlder(const std::string& version, const std::string& date,
                                           const std::optional<ArchiveFacts>& installed) const {
  // An empty `installed` means there is no database or one that does not load, so there is no age
  // to compare with.
  if (!installed || options_.allow_downgrade) return "";
  // Equal age passes: a database with the same version and date but other content may replace the
  // installed one.
  if (CompareDatabaseAge(version, date, installed->version, installed->date) >= 0) return "";
  return "it is older (" + AgeText(version, date) + ") than the installed one (" +
         AgeText(installed->version, installed->date) + ")";
}

std::string TUpdaterController::RefuseDatabase(const fs::path& file, const std::string& name,
                                              const std::optional<ArchiveFacts>& installed) const {
  // Needs inspect_database to be set; Update makes sure of that through its `database` flag.
  const ArchiveFacts fresh = options_.inspect_database(file, name);
  if (!fresh.error.empty()) return "it does not load (" + fresh.error + ")";
  if (fresh.signatures == 0) {
    // An archive without signatures is refused where it would take some
    // away, or leave the engine with none at all.
    const std::string other = name == "dbmain.kvb" ? "dbaddon.kvb" : "dbmain.kvb";
    std::error_code ec;
    const uint64_t others = fs::exists(paths_.DatabaseDir / other, ec)
                                ? options_.inspect_database(paths_.DatabaseDir / other, other).signatures
                                : 0;
    // For example, an empty dbaddon.kvb is accepted when none is installed and dbmain.kvb holds
    // 200 signatures, but refused when the installed dbaddon.kvb holds 5 or when dbmain.kvb is
    // missing.
    if ((installed && installed->signatures > 0) || others == 0) return "it holds no signatures";
  }
  // This compares the archive's own version and date, so the age is also checked when the manifest
  // gave none.
  return RefuseOlder(fresh.version, fresh.date, installed);
}

std::string TUpdaterController::Install(const fs::path& file, const fs::path& target) {
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return folder.string() + ": " + ec.message();
  // Both helper names lie in the target's folder, so the renames stay within one file system,
  // which an atomic rename requires. The temporary folder may be on another one, hence the copy.
  const fs::path fresh = target.string() + ".new";
  const fs::path previous = target.string() + ".previous";
  if (std::string why = CopyFlushed(file, fresh); !why.empty()) {
    fs::remove(fresh, ec);
    return why;
  }
  // The installed copy stays reachable under a second name until the new
  // one has loaded; the rename then swaps the names' contents atomically.
  fs::remove(previous, ec);
  const bool had_previous = fs::exists(target, ec);
  // A second link, unlike a rename, leaves the target in place, so the database name does not
  // vanish before the new file takes it over.
  if (had_previous && !HardLink(target, previous)) {
    const std::string why = previous.string() + ": " + std::strerror(errno);
    fs::remove(fresh, ec);
    return why;
  }
  if (!RenameReplacing(fresh, target)) {
    const std::string why = target.string() + ": " + std::strerror(errno);
    fs::remove(fresh, ec);
    fs::remove(previous, ec);
    return why;
  }
  SyncFolder(folder);
  const std::string name = target.filename().string();
  if (IsDatabaseName(name) && options_.reload_database) {
    const std::string why = options_.reload_database(name);
    if (!why.empty()) {
      // The engine refused the new archive (and may have deleted it): the
      // previous one goes back and is loaded again.
      std::string outcome = "; it was removed";
      // Renaming the kept link back works whether the refused archive is still there or already
      // deleted. Without a previous file, the refused one is removed so that it is not loaded
      // later.
      if (had_previous) {
        outcome = RenameReplacing(previous, target)
                      ? "; the previous database was put back"
                      : "; the previous database could not be put back (" + std::string(std::strerror(errno)) +
                            "), it is kept as " + previous.string();
      } else {
        fs::remove(target, ec);
      }
      SyncFolder(folder);
      // Brings the engine back in line with the folder; the result is dropped because the first
      // failure is the one to report.
      options_.reload_database(name);
      return name + " did not load (" + why + ")" + outcome;
    }
  }
  // For a language file, or without a reload function, this follows the rename directly, as no
  // load has to be waited for.
  fs::remove(previous, ec);
  return "";
}

TUpdaterController::Outcome TUpdaterController::Update() {
  cancelled_ = false;
  new_version_.clear();
  HttpClient client(options_.http);
  {
    std::lock_guard lock(client_mutex_);
    client_ = &client;
  }
  // Declared after `client` and therefore destroyed before it, so on each return path client_ is
  // cleared while the object it points to still exists.
  struct Release {
    TUpdaterController* self;
    ~Release() {
      std::lock_guard lock(self->client_mutex_);
      self->client_ = nullptr;
    }
  } release{this};
  auto cancelled = [&] {
    if (!cancelled_) return false;
    if (view_) view_->UpdaterState(TUpdaterState::usIdle);
    return true;
  };

  if (view_) view_->UpdaterState(TUpdaterState::usChecking);
  // One run at a time per database folder; the lock is held to the end of
  // the run, so what it compares with is what the last run left.
  FolderLock folder_lock(paths_.DatabaseDir);
  if (!folder_lock.TryLock()) {
    // A failed TryLock with an error text means that the lock cannot be taken at all; an empty
    // text means that another run holds it, and then waiting makes sense.
    if (!folder_lock.Error().empty()) return Fail(kUpdateError, "cannot lock the database folder: " + folder_lock.Error());
    if (view_) view_->UpdaterNotice("Another update of this database folder is running: waiting for it to end.");
    // Polling instead of blocking lets a Cancel be noticed after about 100 ms.
    while (!folder_lock.TryLock()) {
      if (cancelled()) return Outcome::Cancelled;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::string dir = UpdateUrlDir(options_.update_url, options_.built_in_url);
  // Addresses as they are shown: never with a password.
  const std::string shown_dir = MaskUrlPassword(dir);
  std::string body, why;
  std::optional<AppManifest> app;
  // A failure here is not reported yet: db.info is fetched first, so an unreachable server gives
  // the connection message rather than "Incorrect response".
  if (client.Get(dir + "app.info", body).Ok()) app = ParseAppManifest(body, why);
  if (cancelled()) return Outcome::Cancelled;
  const HttpResult db_result = client.Get(dir + "db.info", body);
  if (cancelled()) return Outcome::Cancelled;
  if (!db_result.Ok())
    return Fail(("An error occured while connecting the server:\r\n" + MaskUrlPassword(options_.update_url) +
                 "\r\n\r\n" + db_result.Describe() + "\r\n\r\nTry again later.")
                    .c_str(),
                shown_dir + "db.info: " + db_result.Describe());
  std::string db_why;
  const auto db = ParseDbManifest(body, db_why);

  if (!app)
    return Fail(kUpdateError, "Incorrect response from " + shown_dir + "app.info" + (why.empty() ? "" : ": " + why));
  // Only a version that comes with a package can be installed.
  if (app->version != options_.running_version && !app->win64.file.empty()) {
    new_version_ = app->version;
    if (view_)
      view_->UpdaterNotice("A newer version of the program is available: " + app->version + " (" + shown_dir +
                           app->win64.file + ")");
  }
  if (!db) return Fail(kUpdateError, "Incorrect response from " + shown_dir + "db.info: " + db_why);

  const auto installed = InstalledFiles();
  // Points into `db`, which stays unchanged until the run ends. Files that are not installed here
  // are queued too and sorted out later by TargetFor.
  std::vector<const ManifestFile*> queue;
  uint64_t total = 0;
  for (const auto& f : *db) {
    const auto it = installed.find(f.LocalName());
    if (it != installed.end() && SameTextAscii(it->second, f.hash)) continue;
    queue.push_back(&f);
    total += f.size;
  }
  if (queue.empty()) {
    if (view_) view_->UpdaterState(TUpdaterState::usUpToDate);
    return Outcome::UpToDate;
  }
  if (view_) {
    view_->UpdaterState(TUpdaterState::usDownloading);
    view_->UpdaterNotice(options_.key ? "Downloads are checked by size, MD5 and signature."
                                      : "This program was built without an update key: downloads are checked "
                                        "by size and MD5 only.");
  }

  // The program's own temporary folder; without one a download would land
  // in whatever folder the program runs in.
  if (paths_.TempDir.empty()) return Fail(kDownloadError, "no temporary folder to download into");
  // Noted before the loop, as afterwards a fresh installation could not be told from a replaced
  // database.
  const bool main_missing = !fs::exists(paths_.DatabaseDir / "dbmain.kvb");
  uint64_t done = 0;
  int installed_count = 0;
  for (const ManifestFile* f : queue) {
    const std::string name = f->LocalName();
    std::string target_why;
    const fs::path target = TargetFor(name, target_why);
    if (target.empty()) {
      if (view_) view_->UpdaterNotice("Not installed: " + target_why);
      // Skipped files count as done, because `total` includes them; otherwise the overall
      // percentage would stop short of 100.
      done += f->size;
      continue;
    }
    // The database this one would replace, as it is in the folder now
    // (another run may have replaced it since this program loaded it); one
    // that does not load is no measure. A manifest that gives an older
    // version is refused before the download.
    const bool database = IsDatabaseName(name) && options_.inspect_database;
    std::optional<ArchiveFacts> current;
    std::error_code ec;
    if (database && fs::exists(target, ec)) {
      ArchiveFacts facts = options_.inspect_database(target, name);
      if (facts.error.empty()) current = std::move(facts);
    }
    // An entry without a version is not refused here; RefuseDatabase judges it by the archive's
    // own data after the download.
    if (database && !f->version.empty()) {
      if (const std::string refused = RefuseOlder(f->version, f->date, current); !refused.empty())
        return Fail(kInstallError, name + " was refused: " + refused);
    }
    const fs::path local = paths_.TempDir / DownloadName(name);
    int last_percent = -1;
    const HttpResult r = client.Download(dir + f->file, local, f->size, [&](uint64_t received, uint64_t) {
      const int file_percent = f->size ? static_cast<int>(received * 100 / f->size) : 100;
      // Finished files plus the current one: with done = 300, received = 100 and total = 800 this
      // gives 50. The view is called when the file's percentage changes, not for each block
      // received.
      const int total_percent = total ? static_cast<int>((done + received) * 100 / total) : 0;
      if (file_percent != last_percent && view_) view_->UpdaterProgress(total_percent, name, f->size, file_percent);
      last_percent = file_percent;
    });
    // Looked at before the result, so a download broken off by Cancel ends as Cancelled and not as
    // a failure.
    if (cancelled()) {
      fs::remove(local, ec);
      return Outcome::Cancelled;
    }
    if (!r.Ok()) {
      fs::remove(local, ec);
      return Fail(kDownloadError, shown_dir + f->file + ": " + r.Describe());
    }
    std::string problem;
    try {
      problem = Verify(local, *f);
    } catch (const std::exception& e) {
      problem = name + ": " + e.what();
    }
    if (problem.empty() && database) {
      try {
        if (std::string refused = RefuseDatabase(local, name, current); !refused.empty())
          problem = name + " was refused: " + refused;
      } catch (const std::exception& e) {
        problem = name + ": " + e.what();
      }
    }
    if (problem.empty()) problem = Install(local, target);
    fs::remove(local, ec);
    // Ends the run at the first problem. Files installed earlier in the loop stay, and the next
    // run skips them because their MD5 then matches the manifest.
    if (!problem.empty()) return Fail(kInstallError, problem);
    done += f->size;
    ++installed_count;
    if (view_) view_->UpdaterNotice("Installed " + name);
  }
  if (main_missing && fs::exists(paths_.DatabaseDir / "dbmain.kvb") && options_.on_new_install)
    options_.on_new_install();
  // Reached when TargetFor turned down each queued file.
  if (installed_count == 0) {
    if (view_) view_->UpdaterState(TUpdaterState::usIdle);
    return Outcome::NothingInstalled;
  }
  if (view_) {
    view_->UpdaterState(TUpdaterState::usInstalling);
    view_->UpdaterState(TUpdaterState::usIdle);
  }
  return Outcome::Updated;
}

}  // namespace kv
