// The system scanners: what the inspected system runs and starts, and the
// settings and places malware bends. Each is a TScannerBase that the scan
// controller puts before the file scanner in quick, full and flash scans.
//
//   THacksScanner     five groups of registry settings, reported as values
//                     to repair (caption 127)
//   TMemoryScanner    every running process's image (122)
//   TAutorunScanner   Run, RunOnce, policy Run and AppCertDlls values in
//                     both registry views; on the Linux host its own
//                     autostart places (123)
//   TLSPScanner       the Winsock catalog's provider DLLs (125)
//   TBHOScanner       browser helper objects in both views (128)
//   TActiveXScanner   the in-process servers of HKEY_CLASSES_ROOT\CLSID (124)
//   TServiceScanner   the services' image files (126)
//   TPlaceScanner     the database's place rules: files, folders, keys and
//                     values known by where they are (127)
//
// Paths in threats are the inspected system's ("C:\Windows\x.dll" on an
// offline volume); the engine reads them where they are on this machine.
// The scan cache holds those host paths, as the file scanners do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/held_file.h"
#include "platform/inspected_system.h"
#include "scan/scan_engine.h"

struct TPlaceItemRec;

namespace kv {

// What a scanner asks the engine of one file (a host path): 1 when it is
// detected, with the detection name.
using SystemFileCheck = std::function<int32_t(const std::string& host_path, std::string& name, int32_t options)>;

class TSystemScanner : public TScannerBase {
 public:
  explicit TSystemScanner(const platform::InspectedSystem& system);
  // The engine by default; tests put in their own.
  SystemFileCheck Check;
  // The objects the scanner would examine, each as a line of text, without
  // examining them (kvscan scanners).
  virtual std::vector<std::string> ListObjects() { return {}; }

 protected:
  // Where a path of the system is on this machine; "" when nowhere.
  std::string HostOf(const std::string& path) const;
  bool FileExists(const std::string& path) const;
  // Checks the system's file; true (with the name) when detected. With
  // `use_cache`, a file the scan has examined is not checked again, and a
  // clean one is entered; with `only_existing`, a path that names no
  // regular file is passed by (the path is mapped to this machine once).
  bool Detected(const std::string& path, std::string& name, bool use_cache, bool only_existing = false);
  // A file or folder finding gets the identity of its object: the one
  // taken when Detected() checked it (with the engine's digest), else the
  // object as it is now.
  void StampFound(TThreatBaseItem& threat) override;
  const platform::InspectedSystem& system_;

 private:
  // The digest the default Check's last check computed (zero: none).
  TMD5Digest last_md5_{};
  // Detected files by host path, as they were when they were checked.
  std::map<std::string, FileIdentity> checked_;
};

class THacksScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override { return 5; }
  int GetCaption() const override { return 127; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  void CheckIEStartMenuCommand();
  void CheckProxy();
  void CheckExeAssociation();
  void CheckExeShellKey();
  void CheckPolicyValue();
};

// The processes of the system, merged by PID from its sources: at most one
// entry per process, in order of first discovery.
struct TProcess {
  uint32_t PID = 0, ParentID = 0;
  std::string ProcessName, FileName;
  // Where the image can be read even when its file was deleted or replaced
  // (/proc/PID/exe on Linux); "" to read FileName.
  std::string ImageHandle;
};
class TLoadedProcesses {
 public:
  explicit TLoadedProcesses(const platform::InspectedSystem& system);
  // Appends, or completes the entry of the same PID (parent and name when
  // missing) and answers false.
  bool AddProcess(const TProcess& process);
  std::vector<TProcess> List;
};

class TMemoryScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  // Waits until DoScan has listed the processes (or the scan ends).
  int GetObjectCount() override;
  int GetCaption() const override { return 122; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
  void DoTerminate() override;

 private:
  void ScanProcess(const TProcess& process);
  uint32_t fCurrentPID = 0;
  int fCount = 0;
  bool counted_ = false;
  std::mutex count_lock_;
  std::condition_variable fCountEvent;
};

class TAutorunScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 123; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  void ScanRunKey(platform::RegRoot root, const std::string& key, uint32_t access, bool count_only);
  void ScanLinuxAutostart(bool count_only, std::vector<std::string>* list);
  int fTotalItems = 0;
  std::string fCurrentRegKey, fCurrentRegName;
  uint32_t fAccess = 0;
};

class TServiceScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 126; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  // The image file of a service as the scanner checks it ("" when none).
  std::string ServiceFile(const std::string& name) const;
  std::string fCurrentServiceName;
};

class TBHOScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 128; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
};

class TActiveXScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 124; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  TGUID fCurrentGUID;
};

class TLSPScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override;
  int GetCaption() const override { return 125; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;
};

class TPlaceScanner final : public TSystemScanner {
 public:
  using TSystemScanner::TSystemScanner;
  int GetObjectCount() override { return 0; }  // places are not counted
  int GetCaption() const override { return 127; }
  std::vector<std::string> ListObjects() override;

 protected:
  void DoScan() override;

 private:
  void ScanPlace(const TPlaceItemRec& place);
  void ScanFilePlace(const TPlaceItemRec& place, const std::string& pattern);
  void CheckPlaceFile(const TPlaceItemRec& place, const std::string& file);
  bool ReportPlaceFile(const TPlaceItemRec& place, const std::string& file);
  bool ReportPlaceFolder(const TPlaceItemRec& place, const std::string& folder);
  void ScanRegistryPlace(const TPlaceItemRec& place);
  void OnRegistryPlaceFound(const TPlaceItemRec& place, uint32_t access, const std::string& key,
                            const std::string& value);
  bool CheckServicePlace(const TPlaceItemRec& place, const std::string& key);
  std::string NameOf(const TPlaceItemRec& place) const;
};

// The server file a class (a CLSID's subkey name) registers: its
// InprocServer32 default value, else InstalledVersion's Path; "" when none.
// `raw` receives the value as registered.
std::string ClassServerPath(const platform::InspectedSystem& system, const std::string& clsid, platform::RegView view,
                            std::string* raw = nullptr);

// Whether a key of `root` has a 32-bit view of its own on a 64-bit system
// (the extended rules; `windows7` for version 6.1 and later).
bool IsRedirectedKey(platform::RegRoot root, const std::string& key, bool windows7);

// File-mask matching: case-insensitive, "*" and "?".
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace kv
