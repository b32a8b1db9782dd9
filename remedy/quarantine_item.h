// The records a threat's backup consists of (one per object removal
// destroys): a file, a registry key tree or a registry value, with what
// names it. Writing them and their content into the quarantine folder, and
// restoring them, is the quarantine's work; here they are made from threats
// and turned into and out of their record files.
//
// Record file ("{GUID}.data"), little-endian from byte 0:
//   ID 16 (GUID binary layout) | Category 1 | DateTime 8 (double)
//   | Value (int32 byte count + UTF-16LE) | Vendor (the same)
//   | DetectID 16 | ThreatCategory 1
//   key and value records: RootKey 8 (the predefined handle sign-extended,
//   HKEY_LOCAL_MACHINE = 0xFFFFFFFF80000002) | Access 4
//   | RegKeyWithoutRedirect (count + UTF-16LE)
//   value records: RegName (count + UTF-16LE)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/guid.h"
#include "lib/held_file.h"
#include "platform/inspected_system.h"
#include "remedy/threat_category.h"

namespace kv {

// "HKEY_LOCAL_MACHINE" and the other predefined roots by their own names;
// "UNKNOWN" for any other value.
std::string RootKeyToString(platform::RegRoot root);

class TQuarantineItem {
 public:
  // A new record: a new ID, the current local time.
  TQuarantineItem(TThreatCategory category, std::string value, std::string vendor);
  virtual ~TQuarantineItem() = default;

  // The record file's bytes.
  std::vector<uint8_t> Serialize() const;
  // A record of the right class from a record file's bytes; raises
  // std::runtime_error ("Incorrect quarantine category:" + number for a
  // category other than 190, 192 and 193; "damaged record: ..." for a
  // count that is negative, odd or runs past the end, or a cut file).
  static std::unique_ptr<TQuarantineItem> Deserialize(const uint8_t* data, size_t size);

  // 190 file (a TQuarantineFileItem), 192 registry key (a
  // TQuarantineRegKeyItem), 193 registry value (a TQuarantineRegNameItem).
  TThreatCategory Category;
  std::string Value;         // the file, or the key below its root as the scanner found it
  std::string Vendor;        // the threat's detection name
  double DateTime;           // local time of creation, days since 1899-12-30
  TGUID ID;                  // new for every record
  TGUID DetectID;            // kept and copied; never set, so all zero
  TThreatCategory ThreatCategory;  // the kind of the whole threat

  // Why the record cannot be restored (a part missing or unreadable); ""
  // for a whole one. Set by the quarantine when it lists its folder.
  std::string Damage;

  virtual std::string GetDisplayValue() const { return Value; }
  // What the record backs up, as one text: kind and path, a key's root and
  // view, a value's name. Records of one object have the same key.
  virtual std::string SameObjectKey() const { return std::to_string(static_cast<int>(Category)) + "|" + Value; }
  std::string FileName() const { return ID.ToString() + ".data"; }
  std::string FileNameContent() const { return ID.ToString() + ".quar"; }

 protected:
  virtual void SerializeFields(std::vector<uint8_t>&) const {}
  // Reads this class's fields from `pos` on; false when they are damaged.
  [[nodiscard]] virtual bool DeserializeFields(const uint8_t*, size_t, size_t&) { return true; }
};

class TQuarantineFileItem : public TQuarantineItem {
 public:
  TQuarantineFileItem(std::string file, std::string vendor)
      : TQuarantineItem(TThreatCategory::tcFile, std::move(file), std::move(vendor)) {}
  // What the scan checked (not stored): the backup is read only from that
  // very file, unchanged.
  std::optional<FileIdentity> Checked;
};

class TQuarantineRegKeyItem : public TQuarantineItem {
 public:
  TQuarantineRegKeyItem(std::string key, std::string vendor, TThreatCategory category = TThreatCategory::tcRegKey)
      : TQuarantineItem(category, std::move(key), std::move(vendor)) {}
  platform::RegRoot RootKey = platform::RegRoot::kLocalMachine;
  uint32_t Access = 0;
  std::string RegKeyWithoutRedirect;
  std::string GetDisplayValue() const override { return RootKeyToString(RootKey) + "\\" + RegKeyWithoutRedirect; }
  std::string SameObjectKey() const override {
    return TQuarantineItem::SameObjectKey() + "|" + std::to_string(static_cast<uint32_t>(RootKey)) + "|" +
           std::to_string(Access);
  }

 protected:
  void SerializeFields(std::vector<uint8_t>& out) const override;
  [[nodiscard]] bool DeserializeFields(const uint8_t* data, size_t size, size_t& pos) override;
};

class TQuarantineRegNameItem : public TQuarantineRegKeyItem {
 public:
  TQuarantineRegNameItem(std::string key, std::string vendor)
      : TQuarantineRegKeyItem(std::move(key), std::move(vendor), TThreatCategory::tcRegName) {}
  std::string RegName;
  std::string GetDisplayValue() const override { return TQuarantineRegKeyItem::GetDisplayValue() + ":" + RegName; }
  std::string SameObjectKey() const override { return TQuarantineRegKeyItem::SameObjectKey() + "|" + RegName; }

 protected:
  void SerializeFields(std::vector<uint8_t>& out) const override;
  [[nodiscard]] bool DeserializeFields(const uint8_t* data, size_t size, size_t& pos) override;
};

}  // namespace kv
