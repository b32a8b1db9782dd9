/*
 * Computes MD5 digests with OpenSSL and converts them to and from hexadecimal text. Md5Hasher
 * wraps an OpenSSL context for data that arrives in parts, and MD5OfStream feeds it block by
 * block; a buffer already in memory is hashed in one call without it. Both ways share one fetched
 * algorithm object.
 */
#include "lib/md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "lib/stream.h"

namespace kv {
namespace {

// Fetching the algorithm once avoids a provider lookup per digest, which
// dominates the cost for small files.
const EVP_MD* Md5Algorithm() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is kept until the process ends, so digests must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

struct Md5Hasher::Impl {
  EVP_MD_CTX* ctx;
};

Md5Hasher::Md5Hasher() : impl_(new Impl{EVP_MD_CTX_new()}) {
  // The destructor does not run when a constructor throws, so both allocations are released here.
  // EVP_MD_CTX_free accepts null.
  if (!impl_->ctx || !EVP_DigestInit_ex2(impl_->ctx, Md5Algorithm(), nullptr)) {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
    throw std::bad_alloc();
  }
}

Md5Hasher::~Md5Hasher() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Md5Hasher::Update(const void* data, size_t size) {
  if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

TMD5Digest Md5Hasher::Final() {
  TMD5Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

TMD5Digest MD5OfBuffer(const void* data, size_t size) {
  TMD5Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, size, d.data(), &len, Md5Algorithm(), nullptr);
  return d;
}

TMD5Digest MD5OfString(std::string_view bytes) { return MD5OfBuffer(bytes.data(), bytes.size()); }

TMD5Digest MD5OfStream(TStream& stream) {
  // 256 KiB blocks: large enough that the per-call cost vanishes next to the
  // hashing, small enough to stay in L2 for the next block's read.
  constexpr size_t kBlock = 256 * 1024;
  const int64_t saved = stream.Position();
  const int64_t size = stream.Size();
  Md5Hasher hasher;
  // One buffer per thread is reused across calls, so hashing many small streams does not allocate
  // each time. Its contents mean nothing between calls.
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < kBlock) buffer.resize(kBlock);
  stream.Seek(0);
  int64_t done = 0;
  try {
    while (done < size) {
      // A 600 KiB stream is asked for 256, 256 and then 88 KiB. Short reads are fine, since done
      // advances by what was really read.
      size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - done));
      size_t got = stream.Read(buffer.data(), want);
      if (got == 0) break;
      hasher.Update(buffer.data(), got);
      done += static_cast<int64_t>(got);
    }
  } catch (...) {
    // The caller gets its position back on a failed read too, before the exception goes on.
    stream.Seek(saved);
    throw;
  }
  stream.Seek(saved);
  return hasher.Final();
}

std::string MD5ToString(const TMD5Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // The high half of the byte comes first: 0x3C is written as "3C".
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  return s;
}

bool IsZeroDigest(const TMD5Digest& digest) noexcept {
  for (uint8_t b : digest)
    if (b) return false;
  return true;
}

bool MD5FromString(std::string_view text, TMD5Digest& out) noexcept {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    // Bytes before the bad digit have already been stored, so out is meaningful only when the
    // result is true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace kv
