// The records a threat's backup consists of (one per object removal
// destroys): a file, a registry key tree or a registry value, with what
// names it. Writing them and their content into the quarantine folder, and
// restoring them, is the quarantine's work; here they are made from threats.
#pragma once

#include <cstdint>
#include <string>

#include "lib/guid.h"
#include "platform/inspected_system.h"
#include "remedy/threat_category.h"

namespace kv {

// "HKEY_LOCAL_MACHINE" and the other predefined roots by their own names;
// "UNKNOWN" for any other value.
std::string RootKeyToString(platform::RegRoot root);

class TQuarantineItem {
 public:
  TQuarantineItem(TThreatCategory category, std::string value, std::string vendor);
  virtual ~TQuarantineItem() = default;

  TThreatCategory Category;  // 190 file, 192 registry key, 193 registry value
  std::string Value;         // the file, or the key below its root as the scanner found it
  std::string Vendor;        // the threat's detection name
  double DateTime;           // local time of creation, days since 1899-12-30
  TGUID ID;                  // new for every record
  TGUID DetectID;            // kept and copied; never set, so all zero
  TThreatCategory ThreatCategory;  // the kind of the whole threat

  virtual std::string GetDisplayValue() const { return Value; }
  std::string FileName() const { return ID.ToString() + ".data"; }
  std::string FileNameContent() const { return ID.ToString() + ".quar"; }
};

class TQuarantineFileItem : public TQuarantineItem {
 public:
  TQuarantineFileItem(std::string file, std::string vendor)
      : TQuarantineItem(TThreatCategory::tcFile, std::move(file), std::move(vendor)) {}
};

class TQuarantineRegKeyItem : public TQuarantineItem {
 public:
  TQuarantineRegKeyItem(std::string key, std::string vendor, TThreatCategory category = TThreatCategory::tcRegKey)
      : TQuarantineItem(category, std::move(key), std::move(vendor)) {}
  platform::RegRoot RootKey = platform::RegRoot::kLocalMachine;
  uint32_t Access = 0;
  std::string RegKeyWithoutRedirect;
  std::string GetDisplayValue() const override { return RootKeyToString(RootKey) + "\\" + RegKeyWithoutRedirect; }
};

class TQuarantineRegNameItem : public TQuarantineRegKeyItem {
 public:
  TQuarantineRegNameItem(std::string key, std::string vendor)
      : TQuarantineRegKeyItem(std::move(key), std::move(vendor), TThreatCategory::tcRegName) {}
  std::string RegName;
  std::string GetDisplayValue() const override { return TQuarantineRegKeyItem::GetDisplayValue() + ":" + RegName; }
};

}  // namespace kv
