// The part every system scanner shares: the inspected system it reads, the
// engine check it asks of a file (a test puts in its own), and how a
// finding gets the identity of the file that was checked. Each scanner of
// its own file derives from SystemScanner; scan/system_scanners.h lists
// them all.
//
// Paths in threats are the inspected system's ("C:\Windows\x.dll" on an
// offline volume); the engine reads them where they are on this machine.
// The scan cache holds those host paths, as the file scanners do.
//
// A scanner runs on one thread (its Scan); GetObjectCount may be asked
// from another, which each scanner that needs it guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/held_file.h"
#include "platform/inspected_system.h"
#include "scan/scan_engine.h"

namespace kv {

// What a scanner asks the engine of one file (a host path): 1 when it is
// detected, with the detection name.
using SystemFileCheck = std::function<int32_t(const std::string& host_path, std::string& name, int32_t options)>;

class SystemScanner : public TScannerBase {
 public:
  explicit SystemScanner(const platform::InspectedSystem& system);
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

}  // namespace kv
