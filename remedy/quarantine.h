// The quarantine: everything cleaning destroys, kept so that it can be put
// back. Each backed-up object is a record (TQuarantineItem) stored as two
// files in the quarantine folder: "{GUID}.data", the record, and
// "{GUID}.quar", its content (see quarantine_item.h and
// quarantine_content.h).
//
// Nothing is lost on the way in: a threat's records and contents are
// written through temporary files, synced, renamed into place and read back
// (the record byte for byte, the content by size and MD5) before Add
// answers; when any part fails, every file of that threat's backup is
// removed again and Add raises, so the caller leaves the object in place.
// Nothing is lost on the way out: a file is restored through a temporary
// file and never over a different file that stands in its place (it is put
// beside it under a free name, and the answer says so).
//
// Records that cannot be used (a record file that does not parse, one of
// the two files missing, or a file record whose path is not absolute,
// holds a NUL or climbs with "..") are listed with their Damage, are never
// restored and can be deleted.
//
// Changes are serialized between runs: backing up, restoring and deleting
// hold an exclusive lock on the file ".lock" in the folder, and a restore
// finds a record put back by another run gone (RestoreAll reads the folder
// again first). A restore reaches its folder without following links and
// never writes through one; a file already in place with the same bytes is
// "already there", never a second copy. Files whose names are not GUIDs are not the
// quarantine's and are left alone.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/file_lock.h"
#include "lib/guid.h"
#include "platform/inspected_system.h"
#include "remedy/quarantine_content.h"
#include "remedy/quarantine_item.h"
#include "remedy/threats.h"

namespace kv {

class TQuarantineController;

// Raised by a backup when the object is not the one the scan checked (it
// was replaced, rewritten, or its path now leads elsewhere).
class EChangedSinceChecked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IQuarantineView {
 public:
  virtual ~IQuarantineView() = default;
  virtual void QuarantineRefresh(const std::vector<std::unique_ptr<TQuarantineItem>>& list) = 0;
  virtual void QuarantineRegisterController(TQuarantineController* controller) = 0;
};

class TQuarantineModel {
 public:
  using List = std::vector<std::unique_ptr<TQuarantineItem>>;

  // Reads every record of `folder` (created when missing). Backups read and
  // restores write through `system`.
  TQuarantineModel(IQuarantineView* view, std::filesystem::path folder, platform::InspectedSystem& system,
                   QuarantineDisk& disk = RealQuarantineDisk());
  TQuarantineModel(const TQuarantineModel&) = delete;
  TQuarantineModel& operator=(const TQuarantineModel&) = delete;

  // Backs the threat up; the records made (owned by the model). Raises
  // std::runtime_error with the reason when any part cannot be backed up
  // (EChangedSinceChecked when a checked file is not as it was checked: a
  // file record that carries the scan's identity is read from that very
  // file, reached without links, and its content must have the digest the
  // check computed).
  std::vector<TQuarantineItem*> Add(const TThreatBaseItem& threat);
  // Shows the list again (the folder is not read again).
  void Reload();
  void Delete(const TQuarantineItem* item);
  void DeleteAll();
  // Puts the record's object back and removes the record; "" or a note for
  // the user (where a file went when its place was taken). Raises
  // std::runtime_error when it cannot; the record then stays.
  std::string Restore(const TQuarantineItem* item);
  // Every whole record in list order; stops at the first failure (raising),
  // the rest stays. Damaged records stay and are named in the notes.
  std::vector<std::string> RestoreAll();
  size_t Count() const { return fQuarantineList.size(); }
  const List& Items() const { return fQuarantineList; }
  TQuarantineItem* Find(const TGUID& id) const;
  const std::filesystem::path& Folder() const { return fPath; }

 private:
  void LoadFromFolder();
  void Refresh();
  void RemoveFiles(const TQuarantineItem& item);
  ContentDigest StoreContent(const TQuarantineItem& item);
  std::string RestoreLocked(const TQuarantineItem* item);
  std::filesystem::path RestoreTarget(const std::string& value) const;
  std::string RestoreFile(const TQuarantineItem& item);
  FileLock Lock() const;
  std::unique_ptr<FileLock> TryLock() const;
  void RestoreRegKey(const TQuarantineRegKeyItem& item);
  void RestoreRegName(const TQuarantineRegNameItem& item);
  std::filesystem::path Staging(const TQuarantineItem& item, const char* what) const;
  List::iterator Position(const TQuarantineItem* item);

  IQuarantineView* fView;
  std::filesystem::path fPath;
  platform::InspectedSystem& system_;
  QuarantineDisk& disk_;
  List fQuarantineList;
};

class TQuarantineController {
 public:
  TQuarantineController(TQuarantineModel& model, IQuarantineView* view);
  std::vector<TQuarantineItem*> Add(const TThreatBaseItem& threat) { return fModel.Add(threat); }
  void Delete(const TQuarantineItem* item) { fModel.Delete(item); }
  void DeleteAll() { fModel.DeleteAll(); }
  std::string Restore(const TQuarantineItem* item) { return fModel.Restore(item); }
  std::vector<std::string> RestoreAll() { return fModel.RestoreAll(); }
  size_t Count() const { return fModel.Count(); }
  void RefreshView() { fModel.Reload(); }
  // Copying a record's content elsewhere is not offered.
  void CopyTo(const std::string&) {}
  TQuarantineModel& Model() { return fModel; }

 private:
  TQuarantineModel& fModel;
  IQuarantineView* fView;
};

// A registry value as a value record's content keeps it: its type (4 bytes),
// its size (4 bytes), its data.
std::vector<uint8_t> RegValueContent(const platform::RegValue& value);

// The entry name of a record's content: the file's name for a file record
// (the part after the last separator of its path), "rkey" for a key and
// "rval" for a value.
std::string ContentEntryName(const TQuarantineItem& item);

}  // namespace kv
