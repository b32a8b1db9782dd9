// Seekable byte streams: the one view of file and entry data that the engine's
// tables, digests and checks read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv {

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Byte length of the stream.
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  // Moves to an absolute position; positions past the end read nothing.
  virtual void Seek(int64_t position) = 0;
  // Reads up to `count` bytes at the position and advances by what was read;
  // returns 0 at the end. Raises EReadError when the underlying read fails.
  virtual size_t Read(void* buffer, size_t count) = 0;

  // Reads until `count` bytes are in or the stream ends; returns how many.
  size_t ReadFully(void* buffer, size_t count);
  // Reads exactly `count` bytes or raises EReadError ("Stream read error").
  void ReadBuffer(void* buffer, size_t count);
  // Everything from the current position to the end.
  std::vector<uint8_t> ReadRest();
};

// A stream over bytes it owns.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override { position_ = position < 0 ? 0 : position; }
  size_t Read(void* buffer, size_t count) override;

  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Clear() {
    bytes_.clear();
    position_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

// A stream over bytes that someone else owns and keeps alive.
class ByteViewStream final : public TStream {
 public:
  explicit ByteViewStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override { position_ = position < 0 ? 0 : position; }
  size_t Read(void* buffer, size_t count) override;

 private:
  std::span<const uint8_t> bytes_;
  int64_t position_ = 0;
};

}  // namespace kv
