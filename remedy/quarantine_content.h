// The quarantine's content files and how they reach the disk.
//
// A content file ("{GUID}.quar") is a ZIP archive with one Deflate entry
// (written here with zlib; read with libarchive, but for the entry's name,
// which is the backed-up file's own name as its bytes, marked as UTF-8 only
// when it is, and compared as bytes)
// whose bytes are the backed-up object scrambled: within every block of 32
// bytes (counted from the start of the data), byte 0 stays and byte i is
// XORed with character i of the pad, the MD5 of kQuarantineKeyText written
// as 32 upper-case hexadecimal digits (its last digit is never used).
// Scrambling keeps other scanners from raising alarms over the quarantine;
// it is not a secret. Stored quarantines depend on the key text: it never
// changes.
//
// Every file the quarantine writes goes through a QuarantineDisk: written
// under a temporary name beside its place, synced, renamed into place, and
// the folder synced. Tests put in a disk whose operations fail on demand.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/md5.h"

namespace kv {

inline constexpr char kQuarantineKeyText[] = "KvSw-Quarantine-Scrambler-2026";
static_assert(sizeof(kQuarantineKeyText) - 1 == 30, "the key text has 30 characters");

// The 32 pad characters.
const std::array<uint8_t, 32>& QuarantinePad();
// Scrambles (or unscrambles: the same operation) `size` bytes that stand at
// `position` of the data.
void ScrambleQuarantine(uint8_t* data, size_t size, uint64_t position) noexcept;

// The file operations of the quarantine (POSIX calls; -1 and errno on
// failure).
class QuarantineDisk {
 public:
  virtual ~QuarantineDisk() = default;
  // A new file, never an existing one, readable by its owner only.
  [[nodiscard]] virtual int Create(const std::filesystem::path& file);
  [[nodiscard]] virtual ssize_t Write(int fd, const void* data, size_t size);
  [[nodiscard]] virtual int Sync(int fd);
  virtual int Close(int fd);
  [[nodiscard]] virtual int Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  [[nodiscard]] virtual int SyncFolder(const std::filesystem::path& folder);
};
QuarantineDisk& RealQuarantineDisk();

// What a copy of content carried: its size and MD5.
struct ContentDigest {
  uint64_t size = 0;
  TMD5Digest md5{};
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

// The size and MD5 of a regular file of this machine (through a link);
// nullopt when it cannot be read.
std::optional<ContentDigest> DigestOfFile(const std::filesystem::path& file);

// Puts `bytes` into `file` whole or not at all: a temporary file beside it,
// synced, renamed over it, the folder synced. Raises std::runtime_error
// with the reason; no temporary file is left behind.
void WriteQuarantineFile(QuarantineDisk& disk, const std::filesystem::path& file, const uint8_t* bytes, size_t size);

// Reads `source_fd` from its start to its end, block by block, and writes
// `archive` (as WriteQuarantineFile does) with the one entry `entry_name`.
// Returns the size and MD5 of what was read. Raises std::runtime_error.
// Files of 4 GiB and more take the ZIP64 fields (`force_zip64`: smaller
// ones too, for tests).
ContentDigest StoreContent(QuarantineDisk& disk, int source_fd, const std::string& entry_name,
                           const std::filesystem::path& archive, bool force_zip64 = false);

// Hands the unscrambled bytes of the entry `entry_name` of `archive` to
// `sink`, block by block, and returns their size and MD5. Raises
// std::runtime_error when the archive is missing or damaged, holds other
// than one entry, its entry is not named `entry_name` byte for byte, or its
// name holds a path.
ContentDigest ExtractContent(const std::filesystem::path& archive, const std::string& entry_name,
                             const std::function<void(const uint8_t*, size_t)>& sink);

}  // namespace kv
