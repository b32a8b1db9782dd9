// TPlaceScanner: the database's place rules: files, folders, keys and
// values known by where they are (caption 127); and the matching rules it
// applies (file masks, the keys a 64-bit system redirects).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "scan/system/system_scanner.h"

struct TPlaceItemRec;

namespace kv {

class TPlaceScanner final : public SystemScanner {
 public:
  using SystemScanner::SystemScanner;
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

// Whether a key of `root` has a 32-bit view of its own on a 64-bit system
// (the extended rules; `windows7` for version 6.1 and later).
bool IsRedirectedKey(platform::RegRoot root, const std::string& key, bool windows7);

// File-mask matching: case-insensitive, "*" and "?".
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace kv
