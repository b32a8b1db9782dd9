// The file scanners: they walk folders and file lists and have every file
// checked by the engine. TFileScanner does the work; its four kinds only
// fill the lists:
//   TQuickFileScanner   the system's and the user's usual places, executable
//                       and document extensions
//   TFullFileScanner    every file system that holds files, the quick
//                       extensions and ".tmp"
//   TCustomFileScanner  the folders and files the user picked, every file
//   TParamFileScanner   the folders and files named on the command line,
//                       executable extensions
// A file scanner runs last in a scan, so it passes by the files earlier
// scanners of the scan examined (the scan cache).
//
// Work: a walker thread per top-level folder (at most 63, the rest shared
// out among them) and one for the file list put files into a queue; checker
// threads (as many as asked, by default the machine's cores) take them out
// and check them, so one huge folder keeps every core busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "scan/cloud_lookup.h"
#include "scan/scan_engine.h"

namespace kv {

// What the engine said of one file.
struct FileCheck {
  int32_t detected = 0;  // 1: detected
  std::string name;      // the detection's name
  uint8_t result = 0;    // KV_RESULT_* of core.h
  TMD5Digest md5{};      // the content's MD5 when the engine computed it, else zero
};

class TFileScanner : public TScannerBase {
 public:
  using Checker = std::function<FileCheck(const std::string& file, int32_t options, const int32_t* cancel)>;

  // `main` (may be null) is answered while the scanner waits for its
  // workers on the main thread.
  explicit TFileScanner(IMainThread* main = nullptr);

  std::vector<std::string> DirectoryWithSubdirList;
  std::vector<std::string> DirectoryWithoutSubdirList;
  std::vector<std::string> ExtensionList;  // with the dot, matched exactly; empty: every file
  std::vector<std::string> FileList;       // checked whatever their extension
  // Folders never entered (a full scan's /proc, /sys, network mounts...).
  std::vector<std::string> ExcludedFolders;
  // With InOrder, one walker takes Roots (files, and folders walked with
  // their subfolders) in their order instead of the lists, so that files
  // are handed on in the order they were named (kvscan scan with one
  // thread reports them so).
  bool InOrder = false;
  struct Root {
    enum Kind { kFile, kFolder, kError, kSkipped } kind;
    std::string path;
    std::string reason;  // kError: why it cannot be read
  };
  std::vector<Root> Roots;
  // A path named in Roots that is not a regular file (kSkipped).
  std::function<void(const std::string& path)> OnNamedSkipped;

  // Threads that check files; 0: one per core.
  unsigned CheckerThreads = 0;
  // The engine's check (TVirusChecker::CheckFile unless replaced).
  Checker Check;
  // Every file checked and what the engine said, on a checker thread (with
  // several checkers, several at once); and what the walk could not read or
  // passed by.
  std::function<void(const std::string& file, const FileCheck& check)> OnChecked;
  std::function<void(const std::string& path, const std::string& reason)> OnWalkError;
  std::function<void(const std::string& path, const std::string& reason)> OnSkipped;

  // The cloud hash lookup: files the engine did not detect (and did not pass
  // over as empty, too large, already checked or white-listed) are looked up
  // by digest and size at `url`; a key the service names becomes the threat
  // "Malware.<platform>.Gen.cld" unless the white lists know it. Off unless
  // switched on (the custom scan's, by its controller).
  void EnableCloudLookup(const std::string& url, const HttpSettings& http);
  TPacketManager& PacketManager() { return *fPacketManager; }
  // A lookup that failed (the service could not be reached, answered with
  // an error or garbage, or not within LookupWaitMs after the walk) is an
  // error of the scan: said once, after the walk, on the scanning thread,
  // with the reason in words. The files it did not look up are unknown to
  // the service, not clean.
  std::function<void(const std::string& why)> OnLookupError;
  uint32_t LookupWaitMs = 30000;
  // The engine's white list and platform name for the cloud's findings
  // (replaced by tests).
  std::function<bool(const TMD5Digest& md5, int64_t size)> IsWhite;
  std::function<std::string(const std::string& file)> Platform;

  int GetObjectCount() override;
  int GetCaption() const override { return 121; }
  uint64_t WalkErrors() const { return walk_errors_.load(); }
  uint64_t Skipped() const { return skipped_.load(); }

 protected:
  void DoScan() override;
  void DoTerminate() override;
  void ScanFile(const std::string& name);
  // A path the user named: an existing folder is walked with its
  // subfolders, an existing file checked; anything else is passed by.
  void AddNamedPath(const std::string& path);

 private:
  bool WantFile(const std::string& path) const;
  void Walk(const std::string& folder, bool recursive, bool scanning,
            const std::function<void(const std::string&)>& on_file);
  void WalkWith(const std::string& folder, bool recursive, const std::function<void(const std::string&)>& on_file,
                const std::function<void(const std::string&, const std::string&)>& on_error,
                const std::function<void(const std::string&, const std::string&)>& on_skipped);

  IMainThread* main_;
  std::unique_ptr<TPacketManager> fPacketManager;
  std::atomic<int> fCount{0};
  std::atomic<int32_t> cancel_{0};  // read by the engine during a long check
  std::atomic<bool> stop_walk_{false};
  std::atomic<uint64_t> walk_errors_{0};
  std::atomic<uint64_t> skipped_{0};
  std::mutex sync_lock_;  // the factory's mutual exclusion of the workers
};

// Executable and document extensions of a quick scan.
const std::vector<std::string>& QuickExtensions();

class TQuickFileScanner : public TFileScanner {
 public:
  TQuickFileScanner(const platform::InspectedSystem& system, IMainThread* main = nullptr);
};

class TFullFileScanner : public TFileScanner {
 public:
  TFullFileScanner(const platform::InspectedSystem& system, IMainThread* main = nullptr);
};

class TCustomFileScanner : public TFileScanner {
 public:
  TCustomFileScanner(const std::vector<std::string>& paths, IMainThread* main = nullptr);
};

class TParamFileScanner : public TFileScanner {
 public:
  TParamFileScanner(const std::vector<std::string>& params, IMainThread* main = nullptr);
};

}  // namespace kv
