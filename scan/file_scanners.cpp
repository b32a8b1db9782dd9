#include "scan/file_scanners.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lib/file_stream.h"
#include "engine/api/core.h"
#include "lib/folder_walker.h"
#include "lib/report_error.h"
#include "lib/shell_link.h"
#include "lib/str_utils.h"
#include "scan/virus_checker.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxWalkers = 63;         // besides the file-list worker, as a factory can wait for 64
constexpr size_t kQueueCapacity = 4096;    // files walked ahead of the checkers

// Files handed from the walkers to the checkers; with InOrder, also what
// the walk has to say, so that it is said in its place.
struct QueueItem {
  enum Kind { kCheck, kError, kSkipped, kNamedSkipped } kind = kCheck;
  std::string path;
  std::string reason;
};

class FileQueue {
 public:
  bool Push(std::string file) { return Push(QueueItem{QueueItem::kCheck, std::move(file), ""}); }
  // False once the queue is closed for good (terminated).
  bool Push(QueueItem file) {
    std::unique_lock<std::mutex> hold(lock_);
    if (files_.size() >= kQueueCapacity) {
      ++waiting_producers_;
      room_.wait(hold, [&] { return files_.size() <= kQueueCapacity / 2 || aborted_; });
      --waiting_producers_;
    }
    if (aborted_) return false;
    files_.push_back(std::move(file));
    if (waiting_consumers_) ready_.notify_one();  // nobody waits: no wake-up to pay for
    return true;
  }
  // The next item; false when no more will come.
  bool Pop(QueueItem& file) {
    std::unique_lock<std::mutex> hold(lock_);
    if (files_.empty() && !closed_ && !aborted_) {
      ++waiting_consumers_;
      ready_.wait(hold, [&] { return !files_.empty() || closed_ || aborted_; });
      --waiting_consumers_;
    }
    if (files_.empty()) return false;
    file = std::move(files_.front());
    files_.pop_front();
    // Walkers that wait for room are woken when half the queue is free,
    // not for every file taken: each wake-up costs a switch of threads.
    if (waiting_producers_ && files_.size() <= kQueueCapacity / 2) room_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    ready_.notify_all();
  }
  void Abort() {
    std::lock_guard<std::mutex> hold(lock_);
    aborted_ = true;
    files_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<QueueItem> files_;
  bool closed_ = false, aborted_ = false;
  int waiting_consumers_ = 0, waiting_producers_ = 0;
};

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

FileCheck EngineCheck(const std::string& file, int32_t options, const int32_t* cancel) {
  FileCheck c;
  c.detected = TVirusChecker::CheckFile(file, c.name, options, c.result, cancel, c.md5.data());
  return c;
}

}  // namespace

TFileScanner::TFileScanner(IMainThread* main)
    : Check(EngineCheck), main_(main), fPacketManager(std::make_unique<TPacketManager>(main)) {
  IsWhite = [](const TMD5Digest& md5, int64_t size) { return TVirusChecker::IsWhite(md5.data(), size); };
  Platform = [](const std::string& file) { return TVirusChecker::GetPlatform(file); };
  // Runs on the main thread, where the lookup's completions are handled.
  fPacketManager->OnInfected = [this](TFilesPacket*, const std::string& file, const TMD5Digest& md5, int64_t size) {
    if (IsWhite && IsWhite(md5, size)) return;
    auto threat = std::make_unique<TThreatFileItem>(file, "Malware." + (Platform ? Platform(file) : "U") + ".Gen.cld", 5);
    threat->Checked = IdentityOf(file, md5);
    DoFound(std::move(threat));
  };
}

void TFileScanner::EnableCloudLookup(const std::string& url, const HttpSettings& http) {
  fPacketManager->HttpRequestUrl = url;
  fPacketManager->Http = http;
  fPacketManager->SetEnabled(true);
}

bool TFileScanner::WantFile(const std::string& path) const {
  if (!ExtensionList.empty()) {
    const std::string ext = fs::path(path).extension().string();
    if (std::find(ExtensionList.begin(), ExtensionList.end(), ext) == ExtensionList.end()) return false;
  }
  return !IsIgnored(TThreatCategory::tcFile, path, "");
}

void TFileScanner::Walk(const std::string& folder, bool recursive, bool scanning,
                        const std::function<void(const std::string&)>& on_file) {
  if (!scanning) {
    // What cannot be read or is passed by is said once, by the scanning walk.
    WalkWith(folder, recursive, on_file, nullptr, nullptr);
    return;
  }
  WalkWith(
      folder, recursive, on_file,
      [&](const std::string& path, const std::string& reason) {
        ++walk_errors_;
        if (OnWalkError) OnWalkError(path, reason);
      },
      [&](const std::string& path, const std::string& reason) {
        ++skipped_;
        if (OnSkipped) OnSkipped(path, reason);
      });
}

void TFileScanner::WalkWith(const std::string& folder, bool recursive,
                            const std::function<void(const std::string&)>& on_file,
                            const std::function<void(const std::string&, const std::string&)>& on_error,
                            const std::function<void(const std::string&, const std::string&)>& on_skipped) {
  FolderWalker::Events events;
  events.OnFile = [&](const std::string& path) {
    if (WantFile(path)) on_file(path);
    CheckPaused();
  };
  events.OnFolder = [&](const std::string& path) {
    CheckPaused();
    if (!recursive) return false;
    for (const auto& excluded : ExcludedFolders)
      if (path == excluded) return false;
    return !IsIgnored(TThreatCategory::tcFolder, path, "");
  };
  events.OnError = on_error;
  events.OnSkipped = on_skipped;
  FolderWalker(events, &stop_walk_).Walk(folder);
}

int TFileScanner::GetObjectCount() {
  fCount = 0;
  for (const auto& f : FileList)
    if (IsFile(f) && !IsIgnored(TThreatCategory::tcFile, f, "")) ++fCount;
  auto count = [&](const std::string&) { ++fCount; };
  for (const auto& d : DirectoryWithSubdirList) {
    if (Terminated()) break;
    if (IsFolder(d) && !IsIgnored(TThreatCategory::tcFolder, d, "")) Walk(d, true, false, count);
  }
  for (const auto& d : DirectoryWithoutSubdirList) {
    if (Terminated()) break;
    if (IsFolder(d) && !IsIgnored(TThreatCategory::tcFolder, d, "")) Walk(d, false, false, count);
  }
  return fCount;
}

void TFileScanner::DoTerminate() {
  cancel_ = 1;
  stop_walk_ = true;
  TScannerBase::DoTerminate();
}

void TFileScanner::DoScan() {
  fPacketManager->ClearErrorMessage();
  FileQueue queue;
  TThreadFactory walkers(main_);
  TThreadFactory checkers(main_);

  // The folders to walk, shared out among at most kMaxWalkers walkers.
  std::vector<std::pair<std::string, bool>> folders;
  for (const auto& d : DirectoryWithSubdirList)
    if (IsFolder(d) && !IsIgnored(TThreatCategory::tcFolder, d, "")) folders.emplace_back(d, true);
  for (const auto& d : DirectoryWithoutSubdirList)
    if (IsFolder(d) && !IsIgnored(TThreatCategory::tcFolder, d, "")) folders.emplace_back(d, false);

  unsigned n_checkers = CheckerThreads ? CheckerThreads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n_checkers; ++i)
    checkers.CreateThread([&] {
      QueueItem item;
      while (queue.Pop(item)) {
        CheckPaused();
        switch (item.kind) {
          case QueueItem::kCheck:
            // A failure with one file is said with the file and the scan goes on.
            try {
              ScanFile(item.path);
            } catch (const std::exception& e) {
              DoException(e.what(), item.path, "File");
            }
            break;
          case QueueItem::kError:
            ++walk_errors_;
            if (OnWalkError) OnWalkError(item.path, item.reason);
            break;
          case QueueItem::kSkipped:
            ++skipped_;
            if (OnSkipped) OnSkipped(item.path, item.reason);
            break;
          case QueueItem::kNamedSkipped:
            ++skipped_;
            if (OnNamedSkipped) OnNamedSkipped(item.path);
            break;
        }
      }
    });

  if (InOrder) {
    // One walker; what it meets goes through the queue in its order.
    walkers.CreateThread([&] {
      for (const auto& root : Roots) {
        if (Terminated()) break;
        switch (root.kind) {
          case Root::kFile:
            if (!IsIgnored(TThreatCategory::tcFile, root.path, "")) queue.Push(root.path);
            break;
          case Root::kError: queue.Push(QueueItem{QueueItem::kError, root.path, root.reason}); break;
          case Root::kSkipped: queue.Push(QueueItem{QueueItem::kNamedSkipped, root.path, ""}); break;
          case Root::kFolder:
            if (!IsIgnored(TThreatCategory::tcFolder, root.path, ""))
              WalkWith(
                  root.path, true, [&](const std::string& f) { queue.Push(f); },
                  [&](const std::string& p, const std::string& why) {
                    queue.Push(QueueItem{QueueItem::kError, p, why});
                  },
                  [&](const std::string& p, const std::string& why) {
                    queue.Push(QueueItem{QueueItem::kSkipped, p, why});
                  });
            break;
        }
      }
    });
    folders.clear();
  } else {
    // The explicit files: one worker, always.
    walkers.CreateThread([&] {
    for (const auto& f : FileList) {
      if (Terminated()) break;
      if (IsFile(f) && !IsIgnored(TThreatCategory::tcFile, f, "") && !queue.Push(f)) break;
    }
    });
  }
  const size_t n_walkers = std::min(folders.size(), kMaxWalkers);
  for (size_t w = 0; w < n_walkers; ++w)
    walkers.CreateThread([&, w] {
      for (size_t i = w; i < folders.size(); i += n_walkers) {
        if (Terminated()) break;
        Walk(folders[i].first, folders[i].second, true, [&](const std::string& path) { queue.Push(path); });
      }
    });
  walkers.WaitAll(std::chrono::milliseconds(-1));
  if (Terminated()) queue.Abort();
  queue.Close();
  checkers.WaitAll(std::chrono::milliseconds(-1));

  TPacketManager& cloud = *fPacketManager;
  bool timed_out = false;
  if (cloud.Enabled()) {
    cloud.FlushAndSend();
    if (cloud.WaitFor(LookupWaitMs) == TPacketManager::kWaitTimeout) {
      TReportError::Send("pmanager timeout", "");
      timed_out = true;
    }
  }
  // A failed request turns the lookup off: when that happened before the
  // walk ended, the lookup is no longer enabled here, and its error (cleared
  // when this scan began) is still this scan's to report.
  if (const std::string m = cloud.ErrorMessage(); !m.empty()) TReportError::Send("PM ErrorMessage:" + m, "");
  // And the scan's own account: files went unlooked-up. A stopped scan
  // abandons its lookup on purpose.
  std::string why = cloud.Failure();
  if (timed_out)
    why = "the lookup service did not answer within " + std::to_string(LookupWaitMs / 1000) + " s" +
          (why.empty() ? "" : " (before that: " + why + ")");
  if (!why.empty() && !Terminated() && OnLookupError) OnLookupError(why);
}

void TFileScanner::ScanFile(const std::string& name) {
  ++fProcessedCount;  // every file counts, those passed by too
  if (Terminated()) return;
  SetCurrentObject(name);  // under its own lock
  if (IsInScanCache(name)) return;
  const FileCheck check = Check(name, ScanOptions, reinterpret_cast<const int32_t*>(&cancel_));
  if (check.detected == 1) {
    // What was checked is what a clean may remove: its identity now, with
    // the digest of the content the engine read.
    auto threat = std::make_unique<TThreatFileItem>(name, check.name, 5);
    threat->Checked = IdentityOf(name, check.md5);
    std::lock_guard<std::mutex> hold(sync_lock_);
    DoFound(std::move(threat));
  } else if (check.result != KV_RESULT_EMPTY && check.result != KV_RESULT_TOO_LARGE &&
             check.result != KV_RESULT_ALREADY_CHECKED && check.result != KV_RESULT_WHITE_LISTED &&
             fPacketManager->Enabled()) {
    // The lookup keeps its own lock, and hashes outside it (when the engine
    // has not hashed the file already).
    fPacketManager->InsertFile(name, IsZeroDigest(check.md5) ? nullptr : &check.md5);
  }
  if (OnChecked) OnChecked(name, check);  // the listener keeps its own order
  // A shortcut: its target is checked too, when its extension would be.
  if (!SameTextAscii(fs::path(name).extension().string(), ".lnk")) return;
  std::string target;
  try {
    TFileStreamReadOnly in(name);
    const std::vector<uint8_t> data = in.ReadRest();
    target = ShellLinkTarget(data);
  } catch (const std::exception&) {
    target.clear();  // an unreadable link has no target
  }
  if (target.empty()) return;
  if (!ExtensionList.empty() &&
      std::find(ExtensionList.begin(), ExtensionList.end(), fs::path(target).extension().string()) == ExtensionList.end())
    return;
  if (IsInScanCache(target) || IsIgnored(TThreatCategory::tcFile, target, "")) return;
  const FileCheck target_check = Check(target, ScanOptions, reinterpret_cast<const int32_t*>(&cancel_));
  if (target_check.detected == 1) {
    auto threat = std::make_unique<TThreatFileItem>(target, target_check.name, 5);
    threat->Checked = IdentityOf(target, target_check.md5);
    DoFound(std::move(threat));
  }
}

// ---- the kinds ----

const std::vector<std::string>& QuickExtensions() {
  static const std::vector<std::string> ext = {".exe", ".lnk", ".pdf", ".dll", ".ocx", ".com",
                                               ".scr", ".cpl", ".drv", ".sys", ".wtl"};
  return ext;
}

TQuickFileScanner::TQuickFileScanner(const platform::InspectedSystem& system, IMainThread* main) : TFileScanner(main) {
  using platform::KnownFolder;
  ExtensionList = QuickExtensions();
  const auto& files = system.files();
  auto host = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    auto h = files.HostPath(*p);
    return h ? std::optional<std::string>(h->string()) : std::nullopt;
  };
  auto add = [&](std::vector<std::string>& list, const std::optional<std::string>& p) {
    if (p && std::find(list.begin(), list.end(), *p) == list.end()) list.push_back(*p);
  };
  if (system.Kind() == platform::SystemKind::kLocalHost) {
    // The places a Linux user's programs start from or land in.
    const auto home = files.Folder(KnownFolder::kProfile);
    add(DirectoryWithSubdirList, files.Folder(KnownFolder::kTemp));
    add(DirectoryWithSubdirList, home);
    add(DirectoryWithSubdirList, files.Folder(KnownFolder::kDesktop));
    add(DirectoryWithSubdirList, files.Folder(KnownFolder::kStartup));
    add(DirectoryWithSubdirList, files.Folder(KnownFolder::kStartMenu));
    add(DirectoryWithSubdirList, std::string("/var/tmp"));
    add(DirectoryWithoutSubdirList, std::string("/usr/local/bin"));
    if (home) add(DirectoryWithoutSubdirList, *home + "/.local/bin");
    return;
  }
  const auto system_dir = files.Folder(KnownFolder::kSystem);
  const auto windows = files.Folder(KnownFolder::kWindows);
  if (system_dir) add(DirectoryWithSubdirList, host(*system_dir + "\\dllcache"));
  if (system_dir) add(DirectoryWithSubdirList, host(*system_dir + "\\drivers"));
  if (windows) add(DirectoryWithSubdirList, host(*windows + "\\Temp"));
  add(DirectoryWithSubdirList, host(files.Folder(KnownFolder::kProfile)));
  add(DirectoryWithSubdirList, host(files.Folder(KnownFolder::kDesktop)));
  add(DirectoryWithSubdirList, host(files.Folder(KnownFolder::kStartMenu)));
  add(DirectoryWithSubdirList, host(files.Folder(KnownFolder::kCommonAppData)));
  add(DirectoryWithoutSubdirList, host(windows));
  add(DirectoryWithoutSubdirList, host(system_dir));
}

TFullFileScanner::TFullFileScanner(const platform::InspectedSystem& system, IMainThread* main) : TFileScanner(main) {
  ExtensionList = QuickExtensions();
  ExtensionList.push_back(".tmp");
  if (system.Kind() != platform::SystemKind::kLocalHost) {
    if (auto root = system.files().HostPath("C:\\")) DirectoryWithSubdirList.push_back(root->string());
    return;
  }
  // Every file system that holds files, walked from the root; the kernel's
  // own views and network mounts are left out.
  DirectoryWithSubdirList.push_back("/");
  ExcludedFolders = {"/proc", "/sys", "/dev", "/run"};
  static const std::set<std::string> kSkipTypes = {
      "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs", "tracefs", "pstore",
      "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "binfmt_misc", "autofs", "nfs", "nfs4", "cifs", "smb3",
      "smbfs", "9p", "fuse.sshfs", "ceph", "glusterfs", "afs"};
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, type;
    fields >> device >> point >> type;
    if (kSkipTypes.count(type) && point != "/") ExcludedFolders.push_back(point);
  }
}

void TFileScanner::AddNamedPath(const std::string& path) {
  if (IsFolder(path)) {
    DirectoryWithSubdirList.push_back(path);
    Roots.push_back({Root::kFolder, path, ""});
  } else if (IsFile(path)) {
    FileList.push_back(path);
    Roots.push_back({Root::kFile, path, ""});
  }
}

TCustomFileScanner::TCustomFileScanner(const std::vector<std::string>& paths, IMainThread* main) : TFileScanner(main) {
  for (const auto& p : paths) AddNamedPath(p);
}

TParamFileScanner::TParamFileScanner(const std::vector<std::string>& params, IMainThread* main) : TFileScanner(main) {
  ExtensionList = {".exe", ".dll", ".ocx", ".com", ".scr", ".cpl", ".drv", ".sys", ".wtl"};
  for (std::string p : params) {
    if (!p.empty() && p.front() == '"') p.erase(0, 1);
    if (!p.empty() && p.back() == '"') p.pop_back();
    if (!p.empty()) AddNamedPath(p);
  }
}

}  // namespace kv
