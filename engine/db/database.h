// TDB: the engine's signature database, seventeen tables fed by two archives,
// "dbmain.kvb" and "dbaddon.kvb" in the database folder. TkvbDB loads them.
//
// Loading: each archive is loaded on its own, into tables staged beside the
// live ones; when the whole archive has loaded, every table whose entry is
// present takes the staged records, and a table whose entry is absent keeps
// its own. How an archive can fail decides what happens to it:
//  - its content is proven bad (not a scrambled ZIP archive, an entry that
//    fails its checksum, a table parser that refuses it): its tables are
//    emptied (the name table excepted) and the file is deleted, so that the
//    next update fetches it again;
//  - the machine failed (out of memory, an I/O error, no permission, not a
//    regular file): the file and every table stay as they were, and the
//    error is reported;
//  - the file is missing: its tables are emptied.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/db/clsid_key_list.h"
#include "engine/db/fuzzy_hash_db.h"
#include "engine/db/md5_signature.h"
#include "engine/db/name_index.h"
#include "engine/db/place_item.h"
#include "engine/db/sesi_item.h"
#include "engine/db/virus_signature.h"

namespace kv {

class ZipArchiveReader;
class ArchiveByteSource;

// The "info" entry: three lines, application, version and build time.
class TBaseInfo {
 public:
  std::string App() const;
  std::string Version() const;
  std::string BuildTime() const;
  // Takes the text when it has exactly three lines; otherwise keeps what it had.
  void LoadText(std::string_view text);

 private:
  mutable std::mutex mutex_;
  std::string app_, version_, build_time_;
};

// The default pass phrase from which the archive key is derived; the database
// producer must use the same one.
inline constexpr const char* kDefaultPassPhrase = "KvSw-26";

// The 32-byte XOR key: a NUL followed by the first 31 upper-case hexadecimal
// digits of the pass phrase's MD5 digest.
std::vector<uint8_t> ArchiveKey(const std::string& pass_phrase);

class TDB {
 public:
  TDB();
  virtual ~TDB() = default;
  TDB(const TDB&) = delete;
  TDB& operator=(const TDB&) = delete;

  virtual void Load(const std::filesystem::path& folder) = 0;
  // The largest table version; no entry carries one, so this is 0.0.
  double GetLatestDbVersion() const;
  // Raises EDBError for an unrecognised detection kind.
  std::string IndexMaskToName(const TIndexMask& aMask) const { return INI->MaskToName(aMask); }

  // Fields in declaration order.
  std::unique_ptr<TMD5Signature> AMD, ASMD;
  std::unique_ptr<TVirusSignature> AVS;
  std::unique_ptr<TFuzzyHashDB> FH;
  std::unique_ptr<TNameIndexTable> INI;
  std::unique_ptr<TMD5Signature> MD, NACO, RICO;
  std::unique_ptr<TFuzzyHashDB> SFH;
  std::unique_ptr<TMD5Signature> SMD, SWL, WL;
  std::unique_ptr<TSeSiItem> SeSi;
  std::unique_ptr<TPlaceItem> PL, SPL;
  std::unique_ptr<TClsidItem> CLSID;
  std::unique_ptr<TKeyListItem> KL;
};

enum class ArchiveKind { Main, Addon };

// What the last load did with one archive.
struct ArchiveLoadStatus {
  enum State {
    kNotLoaded,   // no load yet
    kLoaded,      // loaded; its tables hold its records
    kMissing,     // no such file; its tables were emptied
    kRejected,    // content proven bad; tables emptied, file deleted
    kUnreadable,  // the machine failed; file and tables kept
  };
  State state = kNotLoaded;
  std::string message;  // why, for every state but kLoaded
};

class TkvbDB final : public TDB {
 public:
  TkvbDB() = default;

  void Load(const std::filesystem::path& folder) override;

  // Loads one archive from its de-scrambled bytes. Returns kLoaded, or
  // kRejected (tables emptied) or kUnreadable (tables kept) with the
  // reason. Load() uses it with the file's bytes and deletes a rejected file.
  ArchiveLoadStatus LoadArchive(ArchiveKind kind, ArchiveByteSource& source);

  // What the last Load() did with each archive.
  ArchiveLoadStatus ArchiveStatus(ArchiveKind kind) const;

  TBaseInfo& MainBaseInfo() { return main_info_; }
  TBaseInfo& AddonBaseInfo() { return addon_info_; }
  const TBaseInfo& MainBaseInfo() const { return main_info_; }
  const TBaseInfo& AddonBaseInfo() const { return addon_info_; }

  void SetPassPhrase(std::string pass_phrase);
  std::string PassPhrase() const;

  static constexpr const char* kMainFile = "dbmain.kvb";
  static constexpr const char* kAddonFile = "dbaddon.kvb";

 private:
  using EntryTable = std::pair<const char*, TDataBaseObject*>;
  std::vector<EntryTable> EntriesOf(ArchiveKind kind) const;
  std::vector<TDataBaseObject*> ClearedOnFailure(ArchiveKind kind) const;
  ArchiveLoadStatus LoadFile(ArchiveKind kind, const std::filesystem::path& file,
                              const std::vector<uint8_t>& key);

  TBaseInfo main_info_, addon_info_;
  mutable std::mutex status_mutex_;
  ArchiveLoadStatus main_status_, addon_status_;
  // Loads run one at a time; lookups never take this lock.
  std::mutex load_mutex_;
  mutable std::mutex pass_phrase_mutex_;
  std::string pass_phrase_ = kDefaultPassPhrase;
};

}  // namespace kv
