#include "remedy/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "lib/date_time.h"
#include "lib/file_lock.h"
#include "lib/held_file.h"
#include "lib/long_path.h"
#include "lib/str_utils.h"
#include "remedy/ignore_list.h"

namespace kv {
namespace fs = std::filesystem;
using platform::RegRoot;

namespace {

// A record file is a few hundred bytes; anything far larger is not one.
constexpr uintmax_t kMaxRecordFile = 1 << 20;
// A registry value's content: type, size, data (values are limited to
// about 1 MB by Windows; more is refused as damage).
constexpr uint64_t kMaxValueContent = 64u << 20;


std::vector<uint8_t> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.filename().string() + ": cannot be read: " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(file.filename().string() + ": cannot be read");
  return bytes;
}

void Unlink(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// A temporary file of the quarantine folder (a key tree or value on its
// way in or out), gone however its scope ends; one left by an interrupted
// run under the same name goes first.
class StagedFile {
 public:
  explicit StagedFile(fs::path path) : path_(std::move(path)) { Unlink(path_); }
  ~StagedFile() { Unlink(path_); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A descriptor closed on every way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The lock file of a quarantine folder: every change of the folder (a
// backup, a restore, a deletion) holds it, so that two runs never work on
// the same records at once.
constexpr char kLockFile[] = ".lock";

// Why a file record's path cannot name the place its file goes back to;
// "" when it can. Records are written with absolute, normal paths: one
// that is relative (it would land below whatever folder the restore runs
// in), holds a NUL (the system would cut the name there) or climbs with
// ".." was not written by a clean.
std::string FilePathDamage(const std::string& value) {
  if (value.find('\0') != std::string::npos) return "its path holds a NUL character";
  const auto letter = [&](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const bool posix = !value.empty() && value[0] == '/';
  const bool windows = (value.size() >= 3 && letter(value[0]) && value[1] == ':' && (value[2] == '\\' || value[2] == '/')) ||
                       value.rfind("\\\\", 0) == 0;
  if (!posix && !windows) return "its path is not absolute";
  const char* separators = windows ? "\\/" : "/";
  for (size_t at = 0; at <= value.size();) {
    const size_t end = std::min(value.find_first_of(separators, at), value.size());
    const std::string part = value.substr(at, end - at);
    if (part == "." || part == "..") return "its path holds \".\" or \"..\" parts";
    at = end + 1;
  }
  return "";
}

// The size and MD5 of an open file, read from its start; nullopt when it
// cannot be read.
std::optional<ContentDigest> DigestOfDescriptor(int fd) {
  Md5Hasher md5;
  ContentDigest digest;
  std::vector<uint8_t> block(1 << 20);
  for (;;) {
    const ssize_t n = ReadAt(fd, block.data(), block.size(), digest.size);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    md5.Update(block.data(), static_cast<size_t>(n));
    digest.size += static_cast<uint64_t>(n);
  }
  digest.md5 = md5.Final();
  return digest;
}

}  // namespace

std::vector<uint8_t> RegValueContent(const platform::RegValue& value) {
  std::vector<uint8_t> bytes;
  for (const uint32_t x : {static_cast<uint32_t>(value.type), static_cast<uint32_t>(value.data.size())})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(x >> (8 * i)));
  bytes.insert(bytes.end(), value.data.begin(), value.data.end());
  return bytes;
}

std::string ContentEntryName(const TQuarantineItem& item) {
  switch (item.Category) {
    case TThreatCategory::tcRegKey: return "rkey";
    case TThreatCategory::tcRegName: return "rval";
    default: {
      const char delimiter = TIgnoreListController::FolderDelimiter(item.Value);
      const size_t cut = item.Value.find_last_of(delimiter == '\\' ? "\\/" : "/");
      return cut == std::string::npos ? item.Value : item.Value.substr(cut + 1);
    }
  }
}

// ---- model ----

TQuarantineModel::TQuarantineModel(IQuarantineView* view, fs::path folder, platform::InspectedSystem& system,
                                   QuarantineDisk& disk)
    : fView(view), fPath(std::move(folder)), system_(system), disk_(disk) {
  std::error_code ec;
  if (!fs::exists(fPath, ec)) {
    fs::create_directories(fPath, ec);
#ifndef _WIN32
    ::chmod(fPath.c_str(), 0700);  // (on Windows the profile's own rights protect it)
#endif
  }
  LoadFromFolder();
}

void TQuarantineModel::Refresh() {
  if (fView) fView->QuarantineRefresh(fQuarantineList);
}

void TQuarantineModel::Reload() { Refresh(); }

TQuarantineItem* TQuarantineModel::Find(const TGUID& id) const {
  for (const auto& item : fQuarantineList)
    if (item->ID == id) return item.get();
  return nullptr;
}

TQuarantineModel::List::iterator TQuarantineModel::Position(const TQuarantineItem* item) {
  return std::find_if(fQuarantineList.begin(), fQuarantineList.end(),
                      [&](const std::unique_ptr<TQuarantineItem>& p) { return p.get() == item; });
}

void TQuarantineModel::LoadFromFolder() {
  fQuarantineList.clear();
  // Every GUID-named record or content file, by GUID: which of the two exist.
  std::map<std::string, std::pair<bool, bool>> found;  // GUID text -> (.data, .quar)
  std::error_code ec;
  for (fs::directory_iterator it(fPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 38 + 5) continue;
    const std::string stem = name.substr(0, 38), extension = name.substr(38);
    if ((extension != ".data" && extension != ".quar") || !TGUID::FromString(stem)) continue;
    auto& f = found[UpperAscii(stem)];
    (extension == ".data" ? f.first : f.second) = true;
  }
  for (const auto& [stem, parts] : found) {
    const TGUID id = *TGUID::FromString(stem);
    std::unique_ptr<TQuarantineItem> item;
    std::string damage;
    const fs::path record = fPath / (stem + ".data"), content = fPath / (stem + ".quar");
    if (parts.first) {
      try {
        std::error_code size_ec;
        if (fs::file_size(record, size_ec) > kMaxRecordFile) throw std::runtime_error("the record file is far too large");
        const auto bytes = ReadWhole(record);
        item = TQuarantineItem::Deserialize(bytes.data(), bytes.size());
        if (item->ID != id) damage = "the record names another ID (" + item->ID.ToString() + ")";
        else if (item->Category == TThreatCategory::tcFile) damage = FilePathDamage(item->Value);
      } catch (const std::exception& e) {
        damage = e.what();
      }
      if (damage.empty() && !parts.second) damage = "content file missing";
    } else {
      damage = "record file missing";
    }
    if (!item) {
      item = std::make_unique<TQuarantineFileItem>("", "");
      std::error_code time_ec;
      const auto written = fs::last_write_time(parts.first ? record : content, time_ec);
      if (!time_ec) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
        item->DateTime = LocalDateTime(static_cast<std::time_t>(secs));
      }
    }
    item->ID = id;  // the files' own name: what Delete removes
    item->Damage = damage;
    fQuarantineList.push_back(std::move(item));
  }
  std::stable_sort(fQuarantineList.begin(), fQuarantineList.end(),
                   [](const auto& a, const auto& b) { return a->DateTime < b->DateTime; });
  Refresh();
}

fs::path TQuarantineModel::Staging(const TQuarantineItem& item, const char* what) const {
  return fPath / (item.ID.ToString() + "." + what + ".tmp");
}

ContentDigest TQuarantineModel::StoreContent(const TQuarantineItem& item) {
  const fs::path archive = fPath / item.FileNameContent();
  auto store_staged = [&](const fs::path& staged) {
    Fd in(OpenPath(staged, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw std::runtime_error(staged.filename().string() + ": " + std::strerror(errno));
    return kv::StoreContent(disk_, in.fd, ContentEntryName(item), archive);
  };
  // A value record is a key record too: asked first.
  if (const auto* value = dynamic_cast<const TQuarantineRegNameItem*>(&item)) {
    const auto key = system_.registry().OpenKey(value->RootKey, platform::RegistryKeyPath(value->Value), ViewOfAccess(value->Access));
    const auto v = key ? key->Value(value->RegName) : std::nullopt;
    if (!v) throw std::runtime_error("Quarantine RegName error: " + value->GetDisplayValue() + " cannot be read");
    const std::vector<uint8_t> bytes = RegValueContent(*v);
    const StagedFile staged(Staging(item, "rval"));
    WriteQuarantineFile(disk_, staged.path(), bytes.data(), bytes.size());
    return store_staged(staged.path());
  }
  if (const auto* key = dynamic_cast<const TQuarantineRegKeyItem*>(&item)) {
    const auto view = ViewOfAccess(key->Access);
    if (!system_.registry().OpenKey(key->RootKey, platform::RegistryKeyPath(key->Value), view))
      throw std::runtime_error("RegSave Error0:" + key->GetDisplayValue() + ": the key cannot be opened");
    const StagedFile staged(Staging(item, "rkey"));
    const auto saved = system_.registry().SaveKeyTree(key->RootKey, platform::RegistryKeyPath(key->Value), staged.path(), view);
    if (!saved.ok) throw std::runtime_error("RegSave Error1:" + saved.error);
    std::error_code ec;
    if (!fs::exists(staged.path(), ec)) throw std::runtime_error("Quarantine RegKey error");
    return store_staged(staged.path());
  }
  if (const auto* file = dynamic_cast<const TQuarantineFileItem*>(&item); file && file->Checked) {
    // What the scan checked, and nothing else: reached without links,
    // compared, and copied from the descriptor that was compared.
    const FileIdentity& checked = *file->Checked;
    if (checked.known && !InsideInspectedSystem(system_, checked.real_path))
      throw EChangedSinceChecked(item.Value + ": changed since it was checked (it now lives outside the inspected system)");
    std::string error;
    auto held = checked.known ? HeldEntry::Open(checked.real_path, false, error) : nullptr;
    if (!held || !checked.SameObject(held->Identity()))
      throw EChangedSinceChecked(item.Value + ": changed since it was checked" + (error.empty() ? "" : " (" + error + ")"));
    const ContentDigest copied = kv::StoreContent(disk_, held->Descriptor(), ContentEntryName(item), archive);
    if (copied.size != checked.size || (checked.HasDigest() && copied.md5 != checked.md5) ||
        !checked.SameObject(held->Identity())) {
      Unlink(archive);
      throw EChangedSinceChecked(item.Value + ": changed since it was checked (its content is not what was checked)");
    }
    return copied;
  }
  const auto host = system_.files().HostPath(item.Value);
  if (!host) throw std::runtime_error(item.Value + ": not on this system");
  Fd in(OpenPath(*host, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw std::runtime_error(item.Value + ": cannot be read: " + std::strerror(errno));
  return kv::StoreContent(disk_, in.fd, ContentEntryName(item), archive);
}

FileLock TQuarantineModel::Lock() const { return FileLock(fPath / kLockFile); }

std::unique_ptr<FileLock> TQuarantineModel::TryLock() const {
  // Deleting a record's two files is the same whoever does it first; a
  // folder whose lock cannot be had still has its records deleted.
  try {
    return std::make_unique<FileLock>(fPath / kLockFile);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<TQuarantineItem*> TQuarantineModel::Add(const TThreatBaseItem& threat) {
  const FileLock hold = Lock();
  QuarantineItemList made;
  threat.GetQuarantineItemList(made, nullptr);
  size_t written = 0;  // records whose files may exist
  try {
    for (auto& record : made) {
      // A file named relative to where the scan ran is kept by its full
      // path: a restore may run anywhere.
      if (record->Category == TThreatCategory::tcFile && system_.Kind() == platform::SystemKind::kLocalHost &&
          !record->Value.empty() && record->Value[0] != '/') {
        std::error_code ec;
        const fs::path full = fs::absolute(record->Value, ec);
        if (!ec) record->Value = full.lexically_normal().string();
      }
      record->DetectID = made.front()->DetectID;
      record->ThreatCategory = made.front()->ThreatCategory;
      ++written;
      const ContentDigest stored = StoreContent(*record);
      const std::vector<uint8_t> bytes = record->Serialize();
      WriteQuarantineFile(disk_, fPath / record->FileName(), bytes.data(), bytes.size());
      // Read back what the disk now holds before anything is destroyed.
      if (ReadWhole(fPath / record->FileName()) != bytes)
        throw std::runtime_error(record->FileName() + ": the record file reads back different");
      const ContentDigest back =
          ExtractContent(fPath / record->FileNameContent(), ContentEntryName(*record), [](const uint8_t*, size_t) {});
      if (!(back == stored))
        throw std::runtime_error(record->FileNameContent() + ": the content file reads back different");
    }
  } catch (const EChangedSinceChecked& e) {
    for (size_t i = 0; i < written; ++i) RemoveFiles(*made[i]);
    throw EChangedSinceChecked(std::string("not backed up: ") + e.what());
  } catch (const std::exception& e) {
    for (size_t i = 0; i < written; ++i) RemoveFiles(*made[i]);
    throw std::runtime_error(std::string("not backed up: ") + e.what());
  }
  std::vector<TQuarantineItem*> out;
  for (auto& record : made) {
    out.push_back(record.get());
    fQuarantineList.push_back(std::move(record));
  }
  Refresh();
  return out;
}

void TQuarantineModel::RemoveFiles(const TQuarantineItem& item) {
  Unlink(fPath / item.FileName());
  Unlink(fPath / item.FileNameContent());
}

void TQuarantineModel::Delete(const TQuarantineItem* item) {
  auto it = Position(item);
  if (it == fQuarantineList.end()) return;
  const auto hold = TryLock();
  RemoveFiles(**it);
  fQuarantineList.erase(it);
  Refresh();
}

void TQuarantineModel::DeleteAll() {
  const auto hold = TryLock();
  for (const auto& item : fQuarantineList) RemoveFiles(*item);
  fQuarantineList.clear();
  Refresh();
}

fs::path TQuarantineModel::RestoreTarget(const std::string& value) const {
  const auto target = system_.files().HostPath(value);
  if (!target || !target->is_absolute()) throw std::runtime_error(value + ": not on this system");
  if (system_.Kind() == platform::SystemKind::kLocalHost) return target->lexically_normal();
  // A Windows path: its drive's root may sit below links of this machine
  // (a prefix's drives, a mounted volume); those are resolved, and nothing
  // below the drive's root is.
  if (value.size() < 3 || value[1] != ':') return target->lexically_normal();
  const auto drive = system_.files().HostPath(value.substr(0, 2) + "\\");
  if (!drive) throw std::runtime_error(value + ": not on this system");
  const fs::path below = target->lexically_normal().lexically_relative(drive->lexically_normal());
  if (below.empty() || *below.begin() == "..") throw std::runtime_error(value + ": not on this system");
  std::error_code ec;
  const fs::path root = fs::canonical(*drive, ec);
  if (ec) throw std::runtime_error(value + ": its drive cannot be reached: " + ec.message());
  return below == "." ? root : root / below;
}

std::string TQuarantineModel::RestoreFile(const TQuarantineItem& item) {
  const fs::path target = RestoreTarget(item.Value);
  // Every folder on the way is opened inside the one before it, made where
  // missing, and none is followed as a link: a restore writes only where
  // the record says.
  std::string error;
  const auto folder = HeldFolder::Open(target.parent_path(), true, error);
  if (!folder) throw std::runtime_error(item.Value + ": its folder cannot be used: " + error);
  const std::string name = PathUtf8(target.filename());
  // Written beside its place first, so that no one sees half a file; under
  // a short name of its own, since the file's name may already be as long
  // as a name can be.
  std::string temp;
  int fd = -1;
  for (int i = 0; fd < 0 && i < 100; ++i) {
    temp = ".kvrestore-" + NewGuid().ToString().substr(1, 8);
    fd = folder->OpenIn(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error(item.Value + ": cannot be written: " + std::strerror(errno));
  bool kept = false;
  struct Cleanup {
    int& fd;
    const HeldFolder& folder;
    const std::string& temp;
    bool& kept;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!kept) folder.RemoveIn(temp, false);
    }
  } cleanup{fd, *folder, temp, kept};
  const ContentDigest restored =
      ExtractContent(fPath / item.FileNameContent(), ContentEntryName(item), [&](const uint8_t* p, size_t n) {
        while (n > 0) {
          const ssize_t w = WriteSome(fd, p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw std::runtime_error(item.Value + ": cannot be written: " + std::strerror(w < 0 ? errno : ENOSPC));
          p += w;
          n -= static_cast<size_t>(w);
        }
      });
  if (FlushDescriptor(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    throw std::runtime_error(item.Value + ": cannot be written: " + std::strerror(errno));
  }
  fd = -1;
  // The same file already in its place (put back before, by this run or
  // another): nothing to do, and never a second copy.
  const auto same_there = [&](const std::string& entry) {
    Fd there(folder->OpenIn(entry, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (there.fd < 0 || ::fstat(there.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto digest = DigestOfDescriptor(there.fd);
    return digest && *digest == restored;
  };
  const std::string already = item.Value + ": the same file is already there";
  if (same_there(name)) return already;
  if (folder->RenameNoReplaceIn(temp, name)) {
    kept = true;
    return "";
  }
  if (errno != EEXIST) throw std::runtime_error(item.Value + ": cannot be put in place: " + std::strerror(errno));
  if (same_there(name)) return already;
  // Something else stands in its place: never written over.
  const fs::path stem = target.stem(), extension = target.extension();
  for (int n = 1; n < 1000; ++n) {
    const std::string beside =
        PathUtf8(stem) + (n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")") + PathUtf8(extension);
    if (folder->RenameNoReplaceIn(temp, beside)) {
      kept = true;
      return Quoted(item.Value) + " is taken by a different file: restored as " + Quoted(beside) + " beside it";
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error(item.Value + ": no free name beside it");
}

void TQuarantineModel::RestoreRegKey(const TQuarantineRegKeyItem& item) {
  const StagedFile staged(Staging(item, "rkey"));
  {
    Fd out(OpenPath(staged.path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) throw std::runtime_error(staged.path().filename().string() + ": " + std::strerror(errno));
    ExtractContent(fPath / item.FileNameContent(), "rkey", [&](const uint8_t* p, size_t n) {
      if (WriteSome(out.fd, p, n) != static_cast<ssize_t>(n))
        throw std::runtime_error(staged.path().filename().string() + ": cannot be written");
    });
  }
  // Classes go back below the machine's classes.
  RegRoot root = item.RootKey;
  std::string key = platform::RegistryKeyPath(item.Value);
  if (root == RegRoot::kClassesRoot) {
    root = RegRoot::kLocalMachine;
    key = "SOFTWARE\\Classes\\" + key;
  }
  const auto r = system_.registry().RestoreKeyTree(root, key, staged.path(), ViewOfAccess(item.Access));
  if (!r.ok) throw std::runtime_error(r.error);
}

void TQuarantineModel::RestoreRegName(const TQuarantineRegNameItem& item) {
  std::vector<uint8_t> bytes;
  ExtractContent(fPath / item.FileNameContent(), "rval", [&](const uint8_t* p, size_t n) {
    if (bytes.size() + n > kMaxValueContent) throw std::runtime_error(item.FileNameContent() + ": damaged: far too large");
    bytes.insert(bytes.end(), p, p + n);
  });
  auto get32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                 static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  if (bytes.size() < 8 || bytes.size() - 8 < get32(4))
    throw std::runtime_error(item.FileNameContent() + ": damaged: the value is cut short");
  platform::RegValue value;
  value.name = item.RegName;
  value.type = static_cast<platform::RegType>(get32(0));
  value.data.assign(bytes.begin() + 8, bytes.begin() + 8 + get32(4));
  const auto r = system_.registry().SetValue(item.RootKey, platform::RegistryKeyPath(item.Value), value, ViewOfAccess(item.Access));
  if (!r.ok) throw std::runtime_error(r.error);
}

std::string TQuarantineModel::Restore(const TQuarantineItem* item) {
  const FileLock hold = Lock();
  return RestoreLocked(item);
}

std::string TQuarantineModel::RestoreLocked(const TQuarantineItem* item) {
  auto it = Position(item);
  if (it == fQuarantineList.end()) throw std::runtime_error("no such record");
  if (!item->Damage.empty()) throw std::runtime_error(item->ID.ToString() + " cannot be restored: " + item->Damage);
  std::error_code ec;
  if (!fs::exists(fPath / item->FileName(), ec)) {
    // Put back or deleted by another run since this list was read.
    const std::string id = item->ID.ToString();
    fQuarantineList.erase(it);
    Refresh();
    throw std::runtime_error(id + " is no longer in the quarantine (restored or deleted by another run)");
  }
  if (item->Category == TThreatCategory::tcFile)
    if (const std::string damage = FilePathDamage(item->Value); !damage.empty())
      throw std::runtime_error(item->ID.ToString() + " cannot be restored: " + damage);
  std::string note;
  switch (item->Category) {
    case TThreatCategory::tcFile: note = RestoreFile(*item); break;
    case TThreatCategory::tcRegKey:
    case TThreatCategory::tcRegName:
      if (!system_.registry().Available())
        throw std::runtime_error(item->GetDisplayValue() +
                                 ": this system keeps no registry (restore it on the Windows system it came from)");
      if (const auto* value = dynamic_cast<const TQuarantineRegNameItem*>(item))
        RestoreRegName(*value);
      else
        RestoreRegKey(static_cast<const TQuarantineRegKeyItem&>(*item));
      break;
    default: throw std::runtime_error("Not implemented");
  }
  RemoveFiles(*item);
  fQuarantineList.erase(it);
  Refresh();
  return note;
}

std::vector<std::string> TQuarantineModel::RestoreAll() {
  const FileLock hold = Lock();
  // Read again under the lock: what another run put back meanwhile is not
  // this run's to restore.
  LoadFromFolder();
  std::vector<std::string> notes;
  // Damaged records cannot be restored; they stay, said once, and do not
  // stop the others.
  std::vector<const TQuarantineItem*> order;
  for (const auto& item : fQuarantineList) {
    if (item->Damage.empty()) order.push_back(item.get());
    else notes.push_back(item->ID.ToString() + " not restored: " + item->Damage);
  }
  for (const TQuarantineItem* item : order) {
    std::string note = RestoreLocked(item);
    if (!note.empty()) notes.push_back(std::move(note));
  }
  return notes;
}

// ---- controller ----

TQuarantineController::TQuarantineController(TQuarantineModel& model, IQuarantineView* view)
    : fModel(model), fView(view) {
  if (fView) fView->QuarantineRegisterController(this);
}

}  // namespace kv
