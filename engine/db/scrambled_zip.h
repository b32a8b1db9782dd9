// Reading a database archive: a ZIP archive whose bytes are XOR-scrambled
// with a repeating key.
//
// The archive is de-scrambled as libarchive reads it, block by block, straight
// from the file: nothing is written to disk and the scrambled file is never
// held in memory whole, so loading a table costs the table's own memory and
// little more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/db/archive_source.h"

namespace kv {

class TStream;

// A scrambled file on disk, de-scrambled on the fly.
class ScrambledFileSource final : public ArchiveByteSource {
 public:
  // Raises EFOpenError when the file cannot be opened.
  ScrambledFileSource(const std::filesystem::path& path, std::vector<uint8_t> key);
  ~ScrambledFileSource() override;
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> key_;
};

// Bytes already in memory (already de-scrambled).
class MemorySource final : public ArchiveByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) override;

 private:
  std::span<const uint8_t> bytes_;
};

class ZipArchiveReader {
 public:
  // Reads the archive's directory; raises EDBError when it is not a ZIP archive.
  explicit ZipArchiveReader(ArchiveByteSource& source);

  // Entry names in directory order.
  const std::vector<std::string>& Names() const { return names_; }
  // Index of the first entry with this exact name.
  std::optional<size_t> Find(const std::string& name) const;
  // Extracts entry `index` and hands it to `consume` as a stream positioned at
  // its start whose Size() is the entry's length. Raises EDBError when the
  // entry cannot be extracted (bad data, CRC mismatch, encryption, truncation).
  void ReadEntry(size_t index, const std::function<void(TStream&)>& consume);
  // The whole entry as bytes.
  std::vector<uint8_t> ReadEntryBytes(size_t index);

 private:
  ArchiveByteSource& source_;
  std::vector<std::string> names_;
};

}  // namespace kv
