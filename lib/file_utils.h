// File operations shared by the engine and the programs (TFileUtils).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/os_path.h"

namespace kv {

class TMemoryStream;
class TStream;

// XORs `data` with the repeating key, as if `data` started at byte `offset` of
// the whole scrambled file: byte i of the file is combined with key byte
// i mod key length. A key of length 0 leaves the bytes unchanged.
void XorWithRepeatingKey(std::span<uint8_t> data, std::span<const uint8_t> key,
                         uint64_t offset = 0) noexcept;

class TFileUtils {
 public:
  // The file's bytes XOR-combined with the repeating key `code`, into `stream`
  // (emptied first). An open failure is reported as "-Crypt1:" + path and
  // leaves the stream empty; the result is then false.
  static bool CryptFileToStream(const std::filesystem::path& from_file, TMemoryStream& stream,
                                const std::string& code);
  // The same, written to `to_file` (through a temporary name, then renamed).
  static bool CryptFile(const std::filesystem::path& from_file,
                        const std::filesystem::path& to_file, const std::string& code);
  // XOR-combines a buffer with one key byte.
  static void Crypt(uint8_t* buf, size_t buf_size, uint8_t key) noexcept;

  // "MZ" at `offset` and "PE\0\0" at offset + the header offset stored at
  // offset + 60, both inside the stream.
  static bool IsPEFile(TStream& AStream, int64_t Offset);
  static bool IsPEFile(const std::filesystem::path& AFileName);

  // "" when the path has no character that paths may not contain; otherwise
  // "(position:#code)" for each such character (position from 1).
  static std::string GetIncorrectFileNameChars(const std::string& aFileName);

  // Whether the file, read as UTF-16 text, contains the string (compared
  // lower-cased when not case-sensitive).
  static bool FileContainsStringW(const std::filesystem::path& AFileName, const std::u16string& ASearchString,
                                  bool CaseSensitivity);
};

// A sequential reader: each Read takes BytesRead bytes (1 after creation) or
// the given count; a read fails, and sets EndOfFile, when fewer bytes are left
// than asked. A file that cannot be opened reads as empty.
class TFileStreamRead {
 public:
  explicit TFileStreamRead(const OsPath& aFileName);
  ~TFileStreamRead();
  TFileStreamRead(const TFileStreamRead&) = delete;
  TFileStreamRead& operator=(const TFileStreamRead&) = delete;

  bool Read(void* buffer) { return Read(buffer, fBytesRead); }
  bool Read(void* buffer, uint32_t count);
  bool EndOfFile() const { return fEndOfFile; }
  uint32_t BytesRead() const { return fBytesRead; }
  void SetBytesRead(uint32_t n) { fBytesRead = n; }

 private:
  bool Fill();

  int fFileHandle = -1;
  uint64_t file_pos_ = 0;  // where the next block is read
  uint32_t fBytesRead = 1;
  uint32_t fBytesLeft = 0;
  bool fEndOfFile = false;
  // Reads go through a block buffer: the one-byte reads callers make cost a
  // copy, not a system call.
  std::vector<uint8_t> block_;
  size_t block_pos_ = 0;
};

// Writes `bytes` to `path` so that readers see either the old file or the
// whole new one: a temporary file in the same folder, flushed, then renamed.
// The new file gets the permission bits `mode` (less the umask). Raises
// std::filesystem::filesystem_error on failure.
void WriteFileAtomically(const OsPath& path, std::span<const uint8_t> bytes, unsigned mode = 0644);

// Whether a name that came from outside (an archive entry, a manifest) can be
// used as a file name in a folder without pointing anywhere else: not empty,
// not "." or "..", no "/", "\" or ":", no control characters.
bool IsPlainFileName(std::string_view name);

}  // namespace kv
