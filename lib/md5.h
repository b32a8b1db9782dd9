// MD5 digests (RFC 1321) through OpenSSL. An all-zero TMD5Digest means "not
// computed yet" throughout the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class TStream;

using TMD5Digest = std::array<uint8_t, 16>;

// Incremental MD5; Final() may be called once.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(const void* data, size_t size);
  TMD5Digest Final();

 private:
  struct Impl;
  Impl* impl_;
};

TMD5Digest MD5OfBuffer(const void* data, size_t size);
TMD5Digest MD5OfString(std::string_view bytes);
// Digest of the whole stream from its start, read in large blocks until the
// stream's size is reached or a read returns nothing; the stream's position is
// restored afterwards.
TMD5Digest MD5OfStream(TStream& stream);

// 32 upper-case hexadecimal digits.
std::string MD5ToString(const TMD5Digest& digest);
bool IsZeroDigest(const TMD5Digest& digest) noexcept;
// Parses 32 hexadecimal digits (either case); false for anything else.
[[nodiscard]] bool MD5FromString(std::string_view text, TMD5Digest& out) noexcept;

}  // namespace kv
