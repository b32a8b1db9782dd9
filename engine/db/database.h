// TDB: the engine's signature database, seventeen tables fed by two archives,
// "dbmain.kvb" and "dbaddon.kvb" in the database folder. TkvbDB loads them.
//
// Loading: each archive is loaded on its own. A table whose entry is present
// is replaced; a table whose entry is absent keeps its records. An archive
// that fails (unreadable, not a ZIP archive, a broken entry, a malformed
// table) has its tables emptied (the name table excepted) and its file
// deleted, so that the next update fetches it again.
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

enum class TArchiveKind { Main, Addon };

class TkvbDB final : public TDB {
 public:
  TkvbDB() = default;

  void Load(const std::filesystem::path& folder) override;

  // Loads one archive from its de-scrambled bytes; false when it failed (its
  // tables are then emptied). Load() uses it with the file's bytes.
  bool LoadArchive(TArchiveKind kind, ArchiveByteSource& source);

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
  std::vector<EntryTable> EntriesOf(TArchiveKind kind) const;
  std::vector<TDataBaseObject*> ClearedOnFailure(TArchiveKind kind) const;
  void LoadFile(TArchiveKind kind, const std::filesystem::path& file,
                const std::vector<uint8_t>& key);

  TBaseInfo main_info_, addon_info_;
  // Loads run one at a time; lookups never take this lock.
  std::mutex load_mutex_;
  mutable std::mutex pass_phrase_mutex_;
  std::string pass_phrase_ = kDefaultPassPhrase;
};

}  // namespace kv
