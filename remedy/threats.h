// Threats: every finding of a scan, as the object it names (a file, folder,
// process, Winsock provider, registry key or value, ActiveX object, browser
// helper object, service, or a damaged setting to write back), with how it
// shows itself and which quarantine records back it up before removal.
//
//   TThreatBaseItem
//     TThreatFileItem
//       TThreatMemoryItem, TThreatLSPItem, TThreatServiceItem
//       TThreatActiveXItem
//         TThreatBHOItem
//     TThreatFolderItem
//     TThreatRegKeyItem
//       TThreatRegNameItem
//         TThreatRegValueItem<std::string>, TThreatRegValueItem<int32_t>
//
// Registry items know the inspected system's registry only while they are
// made: it gives the key's native path (RegKeyWithoutRedirect), by which
// keys reached through different views compare. File and folder items
// expand 8.3 aliases through the system's files the same way. Without a
// system (null), the path and key are kept as given.
//
// File and folder items found by a scan carry the identity of what was
// checked (Checked): the removal and the backup reach the object without
// following links and touch it only while it is still that object; one
// that changed since it was checked is left, and the removal says so. An
// item made without an identity (by hand) is removed by its path.
//
// Each class knows its kind (Category) and when another finding names the
// same object (SameObjectKey), so that the storage, the ignore list and
// the views ask the item instead of testing its class: a new kind of
// threat is a class here and its cases in remedy/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/guid.h"
#include "lib/held_file.h"
#include "platform/inspected_system.h"
#include "remedy/cleaner.h"
#include "remedy/quarantine_item.h"
#include "remedy/threat_category.h"

namespace kv {

using QuarantineItemList = std::vector<std::unique_ptr<TQuarantineItem>>;

// Registry access bits of a threat: the view its keys are read in.
inline constexpr uint32_t kKeyWow64_64Key = 0x100;
inline constexpr uint32_t kKeyWow64_32Key = 0x200;
platform::RegView ViewOfAccess(uint32_t access);

// A same-object key (TThreatBaseItem::SameObjectKey): the tag of the test
// that compares the findings, then each part without regard to case. Two
// parts are the same when they have the same length and the same lower
// case (Unicode, letter by letter); each part carries its length, so no two
// joins of parts give one key.
std::string MakeSameObjectKey(std::string_view tag, std::initializer_list<std::string_view> parts);

// The tags of the same-object tests, one per kind of object compared.
namespace same_object {
inline constexpr char kFile[] = "file";
inline constexpr char kFolder[] = "folder";
inline constexpr char kLSP[] = "lsp";
inline constexpr char kProcess[] = "process";
inline constexpr char kRegKey[] = "regkey";
inline constexpr char kRegName[] = "regname";
inline constexpr char kActiveX[] = "activex";
inline constexpr char kBHO[] = "bho";
}  // namespace same_object

class TThreatBaseItem {
 public:
  // The class's name, as reports name the kind of object ("TThreatFileItem").
  virtual const char* ClassName() const = 0;
  // The kind of object the finding names. An item of a kind is of that
  // kind's class or below it (tcFile: TThreatFileItem, tcMemory:
  // TThreatMemoryItem, ... tcRegName: TThreatRegNameItem), so a test of
  // the kind may be followed by a static_cast to that class.
  virtual TThreatCategory Category() const = 0;
  TThreatBaseItem(std::string virus_name, int level);
  virtual ~TThreatBaseItem() = default;
  TThreatBaseItem(const TThreatBaseItem&) = delete;
  TThreatBaseItem& operator=(const TThreatBaseItem&) = delete;

  std::string VirusName;
  uint8_t LevelDanger;  // 1..5
  bool Fixed = false;

  // Removes the object through the cleaner; true when every step worked.
  // Fixed is left as it is.
  bool Remove(TCleaner& cleaner) const { return DoRemove(cleaner); }
  virtual bool DoRemove(TCleaner& cleaner) const = 0;
  virtual std::string DisplayValue() const = 0;
  virtual std::string DisplayFilePath() const { return ""; }
  virtual std::string DisplayRegPath() const { return ""; }
  // Appends the records that back this threat up. `item` is a record a
  // descendant made for the parent to fill in (null from outside).
  virtual void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const;

  // The same-object key: a new finding repeats a stored one when the
  // stored one answers to its key (KeysAnswered); the storage keeps the
  // first and drops the repeat (MergeInto the first). The key names the
  // test (which stored kinds are compared) and what is compared: a file's
  // path, a process's PID, a key's path as found, a class's GUID and file.
  virtual std::string SameObjectKey() const = 0;
  // The keys a stored finding answers to: its own, as a rule. A service
  // and a damaged setting answer to none (their tests compare plain key and
  // value findings only); a BHO answers to an ActiveX finding's key too.
  virtual std::vector<std::string> KeysAnswered() const { return {SameObjectKey()}; }
  // What a repeat adds to the stored finding it repeats (`first` answered
  // to this item's key): nothing, but for ActiveX and BHO findings.
  virtual void MergeInto(TThreatBaseItem& first) const { (void)first; }

  // The JSON text describing the finding's file ("{}" for a finding that
  // names no file, and until the finding is reported); DescribeFile marks
  // it reported.
  virtual std::string FileInfo() const { return "{}"; }
  virtual void DescribeFile() {}
};

class TThreatFileItem : public TThreatBaseItem {
 public:
  const char* ClassName() const override { return "TThreatFileItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcFile; }
  TThreatFileItem(std::string file_name, std::string virus_name, int level, const platform::FileSystem* files = nullptr);
  std::string FileName;
  // What the scan checked at FileName (set by the scanner that found it).
  std::optional<FileIdentity> Checked;
  // JSON text describing the file ("{}" until the threat is reported).
  // Reporting marks it; the text is made the first time it is asked for,
  // so that a scan does not stop to describe each finding (a large file's
  // record takes long) and only the results, log and report pay for it.
  void DescribeFile() override { describe_ = true; }
  std::string FileInfo() const override;
  void SetFileInfo(std::string text) {
    std::lock_guard<std::mutex> hold(info_lock_);
    info_ = std::move(text);
  }

  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override { return FileName; }
  std::string DisplayFilePath() const override { return FileName; }
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // Its path, among plain file findings.
  std::string SameObjectKey() const override { return MakeSameObjectKey(same_object::kFile, {FileName}); }

 private:
  bool describe_ = false;
  mutable std::mutex info_lock_;
  mutable std::optional<std::string> info_;
};

class TThreatFolderItem : public TThreatBaseItem {
 public:
  const char* ClassName() const override { return "TThreatFolderItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcFolder; }
  TThreatFolderItem(std::string path, std::string virus_name, int level, const platform::FileSystem* files = nullptr);
  std::string Path;
  // The folder the scan found (set by the scanner that found it).
  std::optional<FileIdentity> Checked;
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override { return Path; }
  std::string DisplayFilePath() const override { return Path; }
  // A folder is never quarantined.
  void GetQuarantineItemList(QuarantineItemList&, TQuarantineItem*) const override {}
  std::string SameObjectKey() const override { return MakeSameObjectKey(same_object::kFolder, {Path}); }
};

class TThreatMemoryItem : public TThreatFileItem {
 public:
  const char* ClassName() const override { return "TThreatMemoryItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcMemory; }
  TThreatMemoryItem(uint32_t pid, std::string file_name, std::string virus_name, int level);
  uint32_t PID;
  // Ends the process (only while it still runs FileName); always true.
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override;
  // A process is never quarantined (its image is, as a file threat of its own).
  void GetQuarantineItemList(QuarantineItemList&, TQuarantineItem*) const override {}
  // Its PID: another process of the same file is another finding.
  std::string SameObjectKey() const override {
    return MakeSameObjectKey(same_object::kProcess, {std::to_string(PID)});
  }
};

class TThreatLSPItem : public TThreatFileItem {
 public:
  const char* ClassName() const override { return "TThreatLSPItem"; }
  TThreatLSPItem(TGUID guid, std::string file_name, std::string virus_name, int level);
  TGUID GUID;  // the Winsock provider's identifier
  bool DoRemove(TCleaner& cleaner) const override;
  // Its file, among Winsock provider findings (the GUID does not count).
  std::string SameObjectKey() const override { return MakeSameObjectKey(same_object::kLSP, {FileName}); }
};

class TThreatRegKeyItem : public TThreatBaseItem {
 public:
  const char* ClassName() const override { return "TThreatRegKeyItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcRegKey; }
  TThreatRegKeyItem(uint32_t access, platform::RegRoot root, std::string key, std::string virus_name, int level,
                    const platform::Registry* registry = nullptr);
  platform::RegRoot RootKey;
  std::string RegKey;  // below the root, as the scanner found it
  uint32_t Access;     // 0, kKeyWow64_32Key or kKeyWow64_64Key
  std::string RegKeyWithoutRedirect;

  std::string RegRootKeyStr() const { return RootKeyToString(RootKey); }
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override { return RegRootKeyStr() + "\\" + RegKeyWithoutRedirect; }
  std::string DisplayRegPath() const override { return DisplayValue(); }
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // The key as found (not its native path; the root does not count).
  std::string SameObjectKey() const override { return MakeSameObjectKey(same_object::kRegKey, {RegKey}); }
};

class TThreatRegNameItem : public TThreatRegKeyItem {
 public:
  const char* ClassName() const override { return "TThreatRegNameItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcRegName; }
  TThreatRegNameItem(uint32_t access, platform::RegRoot root, std::string key, std::string name, std::string virus_name,
                     int level, const platform::Registry* registry = nullptr);
  std::string RegName;  // "" is the default value
  std::string DisplayRegName() const { return RegName.empty() ? "(Default)" : RegName; }
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayRegPath() const override { return DisplayValue() + ":" + DisplayRegName(); }
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // The key as found and the value's name.
  std::string SameObjectKey() const override {
    return MakeSameObjectKey(same_object::kRegName, {RegKey, RegName});
  }
};

// A damaged setting: removal writes RegValue back.
template <typename T>
class TThreatRegValueItem : public TThreatRegNameItem {
 public:
  const char* ClassName() const override { return "TThreatRegValueItem"; }
  TThreatRegValueItem(uint32_t access, platform::RegRoot root, std::string key, std::string name, T value,
                      std::string virus_name, int level, const platform::Registry* registry = nullptr)
      : TThreatRegNameItem(access, root, std::move(key), std::move(name), std::move(virus_name), level, registry),
        RegValue(std::move(value)) {}
  T RegValue;
  // Writes the good value back (creating the key when needed).
  bool DoRemove(TCleaner& cleaner) const override {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int32_t>)
      return cleaner.WriteRegValue(RootKey, RegKey, RegName, RegValue, Access);
    else
      return false;  // only strings and 32-bit integers are written back
  }
  // A damaged setting is repaired, not backed up.
  void GetQuarantineItemList(QuarantineItemList&, TQuarantineItem*) const override {}
  // Compared with plain value findings, as a value; a stored one is a
  // repeat of nothing.
  std::vector<std::string> KeysAnswered() const override { return {}; }
};

class TThreatActiveXItem : public TThreatFileItem {
 public:
  const char* ClassName() const override { return "TThreatActiveXItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcActiveX; }
  TThreatActiveXItem(uint32_t access, platform::RegRoot root, std::string key, std::string file_name, TGUID guid,
                     std::string virus_name, int level, const platform::Registry* registry = nullptr);
  TGUID GUID;  // the class identifier
  // The keys that belong to the object; never empty.
  std::vector<std::unique_ptr<TThreatRegKeyItem>> RegKeyItemList;

  void AddRegKey(uint32_t access, platform::RegRoot root, std::string key, std::string virus_name, int level);
  void AddRegKey(const TThreatRegKeyItem& item);
  // No key of the list has exactly this native path (case-sensitive).
  bool IsNewRegItem(const std::string& reg_key_without_redirect) const;
  size_t GetRegKeyCount() const { return RegKeyItemList.size(); }
  const TThreatRegKeyItem& GetRegKeyItem(size_t i) const { return *RegKeyItemList.at(i); }

  // Unregistration started (its outcome does not count), the file, and
  // each key of the list.
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override { return "GUID:" + GUID.ToString(); }
  std::string DisplayRegPath() const override { return RegKeyItemList.front()->DisplayRegPath(); }
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // The class and its file, among ActiveX and BHO findings.
  std::string SameObjectKey() const override {
    return MakeSameObjectKey(same_object::kActiveX, {GUID.ToString(), FileName});
  }
  // The first finding (an ActiveX or BHO finding) takes this one's first
  // key when it has no key of that native path yet.
  void MergeInto(TThreatBaseItem& first) const override;

 protected:
  const platform::Registry* registry_;
};

class TThreatBHOItem : public TThreatActiveXItem {
 public:
  const char* ClassName() const override { return "TThreatBHOItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcBHO; }
  TThreatBHOItem(uint32_t access, platform::RegRoot reg_root, std::string reg_key, std::string file_name,
                 platform::RegRoot bho_root, std::string bho_key, TGUID guid, std::string virus_name, int level,
                 const platform::Registry* registry = nullptr);
  std::vector<std::unique_ptr<TThreatRegKeyItem>> BHOKeyItemList;  // never empty

  void AddBHOKey(uint32_t access, platform::RegRoot root, std::string key, std::string virus_name, int level);
  void AddBHOKey(const TThreatRegKeyItem& item);
  bool IsNewBHOItem(const std::string& reg_key_without_redirect) const;
  size_t GetBHOKeyCount() const { return BHOKeyItemList.size(); }
  const TThreatRegKeyItem& GetBhoKeyItem(size_t i) const { return *BHOKeyItemList.at(i); }
  // Every "iexplore.exe" ended first, then as an ActiveX object, then each
  // browser-helper key.
  bool DoRemove(TCleaner& cleaner) const override;
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // The class and its file, among BHO findings only; a stored BHO answers
  // to ActiveX findings of its class and file too.
  std::string SameObjectKey() const override {
    return MakeSameObjectKey(same_object::kBHO, {GUID.ToString(), FileName});
  }
  std::vector<std::string> KeysAnswered() const override {
    return {SameObjectKey(), TThreatActiveXItem::SameObjectKey()};
  }
  // The first finding (a BHO finding) takes this one's first BHO key, then
  // its first key, each when it has none of that native path yet.
  void MergeInto(TThreatBaseItem& first) const override;
};

class TThreatServiceItem : public TThreatFileItem {
 public:
  const char* ClassName() const override { return "TThreatServiceItem"; }
  TThreatCategory Category() const override { return TThreatCategory::tcService; }
  TThreatServiceItem(uint32_t access, platform::RegRoot root, std::string key, std::string file_name, std::string name,
                     std::string virus_name, int level, const platform::Registry* registry = nullptr);
  std::unique_ptr<TThreatRegKeyItem> RegKeyItem;
  std::string Name;  // the service's name

  const std::string& RegKey() const { return RegKeyItem->RegKey; }
  // Stopped (or, when that fails, disabled), its key, its file.
  bool DoRemove(TCleaner& cleaner) const override;
  std::string DisplayValue() const override {
    return RegKeyItem->RegRootKeyStr() + "\\" + RegKeyItem->RegKeyWithoutRedirect;
  }
  std::string DisplayRegPath() const override { return RegKeyItem->DisplayRegPath(); }
  void GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const override;
  // Compared with plain key findings, by its key; a stored one is a
  // repeat of nothing (another finding of the service is kept).
  std::string SameObjectKey() const override { return RegKeyItem->SameObjectKey(); }
  std::vector<std::string> KeysAnswered() const override { return {}; }
};

}  // namespace kv
