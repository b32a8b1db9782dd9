/*
 * Builds the findings of a scan, compares and merges them, lists their backup records and removes
 * what they name through the cleaner. A composite finding is a file finding that owns registry key
 * findings, and it does its work by calling the same method on each part. Backup lists start with
 * the file's record, whose category is then overwritten by the outermost class. Removal tries the
 * remaining steps after one has failed and reports success only when the steps that count all
 * worked. Native key paths are resolved once, at construction, and merging relies on them.
 */
#include "remedy/threats.h"

#include <algorithm>
#include <cstdio>

#include "lib/file_info.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

using platform::RegRoot;

// The path with its 8.3 aliases written out, when it has one ("~" after
// its first character) and every part can be found; as given otherwise.
std::string ExpandShortPath(std::string path, const platform::FileSystem* files) {
  // The search starts at the second character, so a name that merely begins with "~" is not looked
  // up.
  if (!files || path.find('~', 1) == std::string::npos) return path;
  if (auto longer = files->LongPathName(path)) return *longer;
  return path;
}

// Marks only the front record, and the last call wins. For an ActiveX finding the front is stamped
// tcFile, then tcRegKey by each key, and finally tcActiveX. The front belongs to the whole list,
// so records already in it from another finding would be stamped instead.
void StampFirst(QuarantineItemList& list, TThreatCategory category) {
  if (!list.empty()) list.front()->ThreatCategory = category;
}

}  // namespace

std::string MakeSameObjectKey(std::string_view tag, std::initializer_list<std::string_view> parts) {
  std::string key(tag);
  for (const std::string_view part : parts) {
    // The length of the part as found: texts whose lower case is equal but
    // whose lengths differ are not the same.
    key += '|';
    // For the tag "regname" and the parts "Software\A" and "Run" the key becomes
    // "regname|10:software\a|3:run". The size is counted in bytes before lowering.
    key += std::to_string(part.size());
    key += ':';
    key += LowerText(part);
  }
  return key;
}

platform::RegView ViewOfAccess(uint32_t access) {
  // Tested first, so the 32-bit view wins when both bits are set (0x300); with neither bit the
  // default view is used.
  if (access & kKeyWow64_32Key) return platform::RegView::k32;
  if (access & kKeyWow64_64Key) return platform::RegView::k64;
  return platform::RegView::kDefault;
}

// ---- base, files, folders ----

TThreatBaseItem::TThreatBaseItem(std::string virus_name, int level)
    : VirusName(std::move(virus_name)), LevelDanger(static_cast<uint8_t>(std::clamp(level, 1, 5))) {}

void TThreatBaseItem::GetQuarantineItemList(QuarantineItemList&, TQuarantineItem*) const {}

TThreatFileItem::TThreatFileItem(std::string file_name, std::string virus_name, int level,
                                 const platform::FileSystem* files)
    : TThreatBaseItem(std::move(virus_name), level), FileName(ExpandShortPath(std::move(file_name), files)) {}

std::string TThreatFileItem::FileInfo() const {
  // Callers on several threads wait here while one of them makes the text, which the others then
  // reuse.
  std::lock_guard<std::mutex> hold(info_lock_);
  if (!info_) {
    // Nothing is kept in this case, so a call made after DescribeFile still builds the real text.
    // A text given through SetFileInfo is returned even without that mark.
    if (!describe_) return "{}";
    try {
      info_ = TFileInfo::GetFileFullInfoAsJsonString(DisplayFilePath());
    } catch (const std::exception&) {
      info_ = "{}";  // a file that cannot be described has an empty record
    }
  }
  return *info_;
}

void TThreatFileItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const {
  // A record handed in means the caller appends its own, so only the stamp below is done.
  if (!item) {
    auto record = std::make_unique<TQuarantineFileItem>(FileName, VirusName);
    record->Checked = Checked;
    list.push_back(std::move(record));
  }
  StampFirst(list, TThreatCategory::tcFile);
}

TThreatFolderItem::TThreatFolderItem(std::string path, std::string virus_name, int level,
                                     const platform::FileSystem* files)
    : TThreatBaseItem(std::move(virus_name), level), Path(ExpandShortPath(std::move(path), files)) {}

TThreatMemoryItem::TThreatMemoryItem(uint32_t pid, std::string file_name, std::string virus_name, int level)
    : TThreatFileItem(std::move(file_name), std::move(virus_name), level), PID(pid) {}

std::string TThreatMemoryItem::DisplayValue() const {
  char buf[32];
  // The longest text, "PID:" with a sign and ten digits, takes 16 bytes with its terminator and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "PID:%d", static_cast<int>(PID));
  return buf;
}

TThreatLSPItem::TThreatLSPItem(TGUID guid, std::string file_name, std::string virus_name, int level)
    : TThreatFileItem(std::move(file_name), std::move(virus_name), level), GUID(guid) {}

// ---- registry ----

TThreatRegKeyItem::TThreatRegKeyItem(uint32_t access, RegRoot root, std::string key, std::string virus_name, int level,
                                     const platform::Registry* registry)
    : TThreatBaseItem(std::move(virus_name), level), RootKey(root), RegKey(std::move(key)), Access(access) {
  // A key the system cannot name (missing, or no registry) is known by
  // the path it was found under.
  std::optional<std::string> native;
  // Uses RegKey, not the parameter, which has been moved from by now. The registry is not kept, so
  // later changes to it do not alter the stored path.
  if (registry) native = registry->NativeKeyPath(root, RegKey, ViewOfAccess(access));
  RegKeyWithoutRedirect = native.value_or(RegKey);
}

void TThreatRegKeyItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const {
  std::unique_ptr<TQuarantineRegKeyItem> made;
  // Null, or a record of another type, gives null here, and then this method makes and appends its
  // own. A record from a descendant is filled in and left for the descendant to append.
  auto* record = dynamic_cast<TQuarantineRegKeyItem*>(item);
  if (!record) {
    made = std::make_unique<TQuarantineRegKeyItem>(RegKey, VirusName);
    record = made.get();
  }
  record->Access = Access;
  record->RootKey = RootKey;
  record->RegKeyWithoutRedirect = RegKeyWithoutRedirect;
  // Appended before the stamp, which would otherwise find an empty list when this is the only
  // record.
  if (made) list.push_back(std::move(made));
  StampFirst(list, TThreatCategory::tcRegKey);
}

TThreatRegNameItem::TThreatRegNameItem(uint32_t access, RegRoot root, std::string key, std::string name,
                                       std::string virus_name, int level, const platform::Registry* registry)
    : TThreatRegKeyItem(access, root, std::move(key), std::move(virus_name), level, registry), RegName(std::move(name)) {}

void TThreatRegNameItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const {
  std::unique_ptr<TQuarantineRegNameItem> made;
  auto* record = dynamic_cast<TQuarantineRegNameItem*>(item);
  if (!record) {
    made = std::make_unique<TQuarantineRegNameItem>(RegKey, VirusName);
    record = made.get();
  }
  record->RegName = RegName;
  // The parent must recognise the record as a key record; if its cast failed, it would append a
  // second one for the same value.
  TThreatRegKeyItem::GetQuarantineItemList(list, record);  // access, root and native path; appends nothing
  if (made) list.push_back(std::move(made));
  StampFirst(list, TThreatCategory::tcRegName);
}

// ---- composites ----

TThreatActiveXItem::TThreatActiveXItem(uint32_t access, RegRoot root, std::string key, std::string file_name, TGUID guid,
                                       std::string virus_name, int level, const platform::Registry* registry)
    : TThreatFileItem(std::move(file_name), virus_name, level), GUID(guid), registry_(registry) {
  // The file part was given a copy of virus_name, so it can be moved here. This first key keeps
  // the list from being empty, which MergeInto and DisplayRegPath need when they take its front.
  RegKeyItemList.push_back(std::make_unique<TThreatRegKeyItem>(access, root, std::move(key), std::move(virus_name), level,
                                                               registry));
}

void TThreatActiveXItem::AddRegKey(uint32_t access, RegRoot root, std::string key, std::string virus_name, int level) {
  // The kept registry resolves the native path of the added key, so it must live as long as keys
  // may still be added.
  RegKeyItemList.push_back(
      std::make_unique<TThreatRegKeyItem>(access, root, std::move(key), std::move(virus_name), level, registry_));
}

void TThreatActiveXItem::AddRegKey(const TThreatRegKeyItem& item) {
  // Makes a new item instead of sharing the given one, as each list owns its keys; the native path
  // is looked up again.
  AddRegKey(item.Access, item.RootKey, item.RegKey, item.VirusName, item.LevelDanger);
}

bool TThreatActiveXItem::IsNewRegItem(const std::string& native) const {
  return std::none_of(RegKeyItemList.begin(), RegKeyItemList.end(),
                      [&](const auto& k) { return k->RegKeyWithoutRedirect == native; });
}

void TThreatActiveXItem::MergeInto(TThreatBaseItem& first) const {
  // Only ActiveX and BHO findings answer to an ActiveX finding's key.
  auto& stored = static_cast<TThreatActiveXItem&>(first);
  // Only the front key is carried over; further keys of the repeat are not looked at.
  const auto& key = *RegKeyItemList.front();
  // The added key takes the name and level of the stored finding: if that has level 3 and the
  // repeat has 5, the key gets 3. A key seen through two registry views is added when the native
  // paths differ and skipped when they are equal.
  if (stored.IsNewRegItem(key.RegKeyWithoutRedirect))
    stored.AddRegKey(key.Access, key.RootKey, key.RegKey, stored.VirusName, stored.LevelDanger);
}

void TThreatActiveXItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem*) const {
  // The file goes first so that its record is at the front for the stamp below. Null makes it
  // create a record of its own.
  TThreatFileItem::GetQuarantineItemList(list, nullptr);
  for (const auto& key : RegKeyItemList) key->GetQuarantineItemList(list, nullptr);
  StampFirst(list, TThreatCategory::tcActiveX);
}

TThreatBHOItem::TThreatBHOItem(uint32_t access, RegRoot reg_root, std::string reg_key, std::string file_name,
                               RegRoot bho_root, std::string bho_key, TGUID guid, std::string virus_name, int level,
                               const platform::Registry* registry)
    : TThreatActiveXItem(access, reg_root, std::move(reg_key), std::move(file_name), guid, virus_name, level, registry) {
  BHOKeyItemList.push_back(
      std::make_unique<TThreatRegKeyItem>(access, bho_root, std::move(bho_key), std::move(virus_name), level, registry));
}

void TThreatBHOItem::AddBHOKey(uint32_t access, RegRoot root, std::string key, std::string virus_name, int level) {
  BHOKeyItemList.push_back(
      std::make_unique<TThreatRegKeyItem>(access, root, std::move(key), std::move(virus_name), level, registry_));
}

void TThreatBHOItem::AddBHOKey(const TThreatRegKeyItem& item) {
  AddBHOKey(item.Access, item.RootKey, item.RegKey, item.VirusName, item.LevelDanger);
}

bool TThreatBHOItem::IsNewBHOItem(const std::string& native) const {
  return std::none_of(BHOKeyItemList.begin(), BHOKeyItemList.end(),
                      [&](const auto& k) { return k->RegKeyWithoutRedirect == native; });
}

void TThreatBHOItem::MergeInto(TThreatBaseItem& first) const {
  // Only BHO findings answer to a BHO finding's key.
  auto& stored = static_cast<TThreatBHOItem&>(first);
  // The two lists are checked separately, so a repeat may add two keys, one or none.
  const auto& bho_key = *BHOKeyItemList.front();
  if (stored.IsNewBHOItem(bho_key.RegKeyWithoutRedirect))
    stored.AddBHOKey(bho_key.Access, bho_key.RootKey, bho_key.RegKey, stored.VirusName, stored.LevelDanger);
  const auto& key = *RegKeyItemList.front();
  if (stored.IsNewRegItem(key.RegKeyWithoutRedirect))
    stored.AddRegKey(key.Access, key.RootKey, key.RegKey, stored.VirusName, stored.LevelDanger);
}

void TThreatBHOItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem* item) const {
  // Gives the file and the class keys, already stamped tcActiveX; the browser-helper keys follow
  // and the last stamp turns the front into tcBHO.
  TThreatActiveXItem::GetQuarantineItemList(list, item);
  for (const auto& key : BHOKeyItemList) key->GetQuarantineItemList(list, nullptr);
  StampFirst(list, TThreatCategory::tcBHO);
}

TThreatServiceItem::TThreatServiceItem(uint32_t access, RegRoot root, std::string key, std::string file_name,
                                       std::string name, std::string virus_name, int level,
                                       const platform::Registry* registry)
    : TThreatFileItem(std::move(file_name), virus_name, level),
      RegKeyItem(std::make_unique<TThreatRegKeyItem>(access, root, std::move(key), std::move(virus_name), level, registry)),
      Name(std::move(name)) {}

void TThreatServiceItem::GetQuarantineItemList(QuarantineItemList& list, TQuarantineItem*) const {
  // The record of the file leads and carries tcService, while the service's key record after it
  // keeps no such mark.
  TThreatFileItem::GetQuarantineItemList(list, nullptr);
  RegKeyItem->GetQuarantineItemList(list, nullptr);
  StampFirst(list, TThreatCategory::tcService);
}

// ---- removal ----

bool TThreatFileItem::DoRemove(TCleaner& cleaner) const {
  return Checked ? cleaner.DeleteCheckedFile(FileName, *Checked) : cleaner.DeleteFile(FileName);
}

bool TThreatFolderItem::DoRemove(TCleaner& cleaner) const {
  return Checked ? cleaner.RemoveCheckedDirectory(Path, *Checked) : cleaner.RemoveDirectory(Path);
}

bool TThreatMemoryItem::DoRemove(TCleaner& cleaner) const {
  // The file name goes along because the system may have given the PID to another process since
  // the scan. The outcome is not reported.
  cleaner.KillProcess(PID, FileName);
  return true;
}

bool TThreatLSPItem::DoRemove(TCleaner& cleaner) const {
  // Done before the file is deleted, since a provider entry whose DLL is gone can break network
  // access.
  cleaner.RemoveWinsockProvider(GUID.ToString());  // the file step decides
  return TThreatFileItem::DoRemove(cleaner);
}

bool TThreatRegKeyItem::DoRemove(TCleaner& cleaner) const {
  // The key is addressed by the path as found and its access bits; the native path goes along only
  // as text.
  return cleaner.DeleteRegKey(Access, RootKey, RegKey, RegRootKeyStr() + "\\" + RegKeyWithoutRedirect);
}

bool TThreatRegNameItem::DoRemove(TCleaner& cleaner) const {
  // For the default value this text ends in ":" with nothing after it, unlike DisplayRegPath,
  // which shows "(Default)".
  return cleaner.DeleteRegValue(Access, RootKey, RegKey, RegName,
                                RegRootKeyStr() + "\\" + RegKeyWithoutRedirect + ":" + RegName);
}

bool TThreatActiveXItem::DoRemove(TCleaner& cleaner) const {
  // An exception from the start of regsvr32 is reported and goes no further, so the file and keys
  // are still removed.
  try {
    // Asks the object to unregister itself; not waited for, and whether it
    // works does not count: its keys are deleted below either way.
    cleaner.ShellExecute("regsvr32.exe", "-u /s \"" + FileName + "\"");
  } catch (const std::exception& e) {
    TReportError::Send(e, "*RemAX");
  }
  bool result = TThreatFileItem::DoRemove(cleaner);
  // The call stands left of "&&" so that it runs even when result is already false. If the file
  // could not be deleted, each key is still tried and the method returns false; with the operands
  // swapped, the keys would be left.
  for (const auto& key : RegKeyItemList) result = key->DoRemove(cleaner) && result;
  return result;
}

bool TThreatBHOItem::DoRemove(TCleaner& cleaner) const {
  // Internet Explorer loads helper objects into its own process, and a loaded DLL cannot normally
  // be deleted.
  cleaner.KillProcessByName("iexplore.exe");
  bool result = TThreatActiveXItem::DoRemove(cleaner);
  for (const auto& key : BHOKeyItemList) result = key->DoRemove(cleaner) && result;
  return result;
}

bool TThreatServiceItem::DoRemove(TCleaner& cleaner) const {
  // DisableService is called only when StopService fails, and either one is enough for this step
  // to count as done.
  bool result = cleaner.StopService(Name) || cleaner.DisableService(Name);
  result = RegKeyItem->DoRemove(cleaner) && result;
  // The file is tried whatever happened before. If the service stops but its key cannot be
  // deleted, the file still goes and the result is false.
  return TThreatFileItem::DoRemove(cleaner) && result;
}

}  // namespace kv
