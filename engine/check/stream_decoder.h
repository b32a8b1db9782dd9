// Single compressed streams (gzip, bzip2, xz, lzma, lzip, zstd) decoded by
// their own libraries, for the other containers.
//
// The archive library decodes these formats too, but a stream that breaks
// off (a cut trailer, a cut file) costs it the whole output block in hand
// (64 KiB and more), so a small payload vanishes without a trace. Decoded
// here, every byte that came out before the break is kept, and the break
// itself is known (Broken), so the container counts as damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kv {

class TStream;

enum class Compression { kNone, kGzip, kBzip2, kXz, kLzma, kLzip, kZstd };

// The compression whose signature the stream's first bytes carry (kNone for
// none decoded here). Signatures are checked as their tools check them, so
// that a plain file that merely starts alike is not taken.
Compression CompressionOf(std::span<const uint8_t> head);

class StreamDecoder {
 public:
  // Decodes `in` from its current position to its end. `c` is not kNone.
  static std::unique_ptr<StreamDecoder> Make(Compression c, TStream& in);
  virtual ~StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Up to `count` decoded bytes; 0 once the stream has ended, or broken off
  // (Broken() then says so). Raises when the input stream cannot be read.
  size_t Read(uint8_t* out, size_t count);
  // The stream did not end as its format says it must (cut short, bad
  // data, a checksum that disagrees): what Read gave is all there is.
  bool Broken() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }
  // Bytes decoded so far.
  uint64_t Decoded() const { return decoded_; }

 protected:
  explicit StreamDecoder(TStream& in);
  // One step of the codec: consumes from next_in_/avail_in_, writes up to
  // `count` bytes; sets ended_ or why_ when the stream ends or breaks.
  virtual size_t Step(uint8_t* out, size_t count) = 0;
  // Moves what is left of the input to the front and reads more behind it.
  void Refill();
  // At least `n` input bytes in hand, unless the input ends first.
  bool Have(size_t n);

  const uint8_t* next_in_ = nullptr;
  size_t avail_in_ = 0;
  bool input_end_ = false;
  bool ended_ = false;
  std::string why_;

 private:
  TStream& in_;
  std::vector<uint8_t> buffer_;
  uint64_t decoded_ = 0;
};

}  // namespace kv
