// File operations shared by the engine and the programs (TFileUtils).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kv {

class TMemoryStream;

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
};

// Writes `bytes` to `path` so that readers see either the old file or the
// whole new one: a temporary file in the same folder, flushed, then renamed.
// Raises std::filesystem::filesystem_error on failure.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace kv
