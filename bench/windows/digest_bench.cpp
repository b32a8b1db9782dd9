// MD5 and SHA-256 on Windows: OpenSSL's libcrypto (what the engine links)
// against Windows' own CNG (bcrypt.dll), on the same 256 MiB in 1 MiB
// blocks, best of three. Prints MB/s for each and whether the digests agree.
//   digest_bench.exe   (run it on Windows, or under Wine: tests/support/with_wine.sh)
#include <windows.h>
// The headers below need windows.h first.
#include <bcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// 256 blocks make up kTotal exactly, so the hashing loops below need no shorter last block.
constexpr size_t kBlock = 1 << 20, kTotal = size_t{256} << 20;

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Two hex digits and the terminating null: byte 0x0A becomes "0a", so leading zeros survive
    // and equal digests give equal text.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string WithOpenSsl(const EVP_MD* md, const std::vector<unsigned char>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  // The buffer is read round and round: with 16 MiB of data, the block at offset 16 MiB starts
  // again at 0. The data size must be a multiple of kBlock, or a block would run past the end.
  for (size_t at = 0; at < kTotal; at += kBlock) EVP_DigestUpdate(ctx, data.data() + at % data.size(), kBlock);
  unsigned char out[64];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(out, n);
}

// Hashes the same block sequence as WithOpenSsl, so the two hex strings can be compared. Without a
// provider it returns "unavailable", which matches no digest.
std::string WithCng(const wchar_t* algorithm, const std::vector<unsigned char>& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0) != 0) return "unavailable";
  DWORD length = 0, got = 0;
  // The provider tells the digest size, 16 bytes for MD5 and 32 for SHA-256; it sizes the output
  // buffer below.
  BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
  BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  for (size_t at = 0; at < kTotal; at += kBlock)
    BCryptHashData(hash, const_cast<PUCHAR>(data.data() + at % data.size()), static_cast<ULONG>(kBlock), 0);
  std::vector<unsigned char> out(length);
  BCryptFinishHash(hash, out.data(), length, 0);
  // The hash goes before the provider it was created from.
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return Hex(out.data(), out.size());
}

template <class F>
double BestMBs(F run, std::string& digest) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    digest = run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Decimal megabytes: kTotal is about 268.4 MB, so a run of 0.5 s counts as about 537 MB/s. The
    // time includes setting up and freeing the hash context.
    best = std::max(best, static_cast<double>(kTotal) / 1e6 / s);
  }
  return best;
}

}  // namespace

int main() {
  std::vector<unsigned char> data(16 * kBlock);
  // A fixed pattern instead of random bytes: every start of the program hashes the same input.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  std::string a, b;
  const double md5_ssl = BestMBs([&] { return WithOpenSsl(EVP_md5(), data); }, a);
  const double md5_cng = BestMBs([&] { return WithCng(BCRYPT_MD5_ALGORITHM, data); }, b);
  std::printf("MD5      OpenSSL %7.0f MB/s   CNG %7.0f MB/s   digests %s\n", md5_ssl, md5_cng, a == b ? "agree" : "DIFFER");
  const double sha_ssl = BestMBs([&] { return WithOpenSsl(EVP_sha256(), data); }, a);
  const double sha_cng = BestMBs([&] { return WithCng(BCRYPT_SHA256_ALGORITHM, data); }, b);
  std::printf("SHA-256  OpenSSL %7.0f MB/s   CNG %7.0f MB/s   digests %s\n", sha_ssl, sha_cng, a == b ? "agree" : "DIFFER");
  return a == b ? 0 : 1;
}
