#include "update/update_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lib/long_path.h"

#ifndef KV_UPDATE_PUBLIC_KEY
#define KV_UPDATE_PUBLIC_KEY ""
#endif

namespace kv {
namespace {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

bool FromHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = hex[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

}  // namespace

std::optional<UpdatePublicKey> ParseUpdateKey(const std::string& hex) {
  std::vector<unsigned char> bytes;
  if (hex.size() != 64 || !FromHex(hex, bytes)) return std::nullopt;
  UpdatePublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::optional<UpdatePublicKey> BuiltInUpdateKey() { return ParseUpdateKey(KV_UPDATE_PUBLIC_KEY); }

std::string FileSha256Hex(const std::filesystem::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(OpenStdio(file, "rb"), std::fclose);
  if (!f) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
  std::vector<char> buffer(1 << 20);
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0;)
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  if (std::ferror(f.get())) throw std::runtime_error("cannot read " + file.string());
  unsigned char digest[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return Hex(digest, len);
}

std::optional<std::string> SignedUpdateText(const std::string& file_name, const std::string& sha256_hex,
                                            const std::string& version, const std::string& date) {
  for (const std::string* field : {&file_name, &sha256_hex, &version, &date})
    if (field->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return "KvSw-update-2\n" + file_name + "\n" + sha256_hex + "\n" + version + "\n" + date;
}

std::string SignUpdateFile(const std::filesystem::path& private_key_pem, const std::string& file_name,
                           const std::string& sha256_hex, std::string* public_hex, const std::string& version,
                           const std::string& date) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(OpenStdio(private_key_pem, "rb"), std::fclose);
  if (!f) throw std::runtime_error("cannot read the key " + private_key_pem.string());
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error(private_key_pem.string() + " is not an Ed25519 private key in PEM form");
  const auto signed_text = SignedUpdateText(file_name, sha256_hex, version, date);
  if (!signed_text) throw std::runtime_error("a signed field of " + file_name + " holds a line break");
  const std::string& text = *signed_text;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    throw std::runtime_error("signing failed");
  if (public_hex) {
    unsigned char pub[32];
    size_t pub_len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) != 1) throw std::runtime_error("public key");
    *public_hex = Hex(pub, pub_len);
  }
  return Hex(sig, sig_len);
}

bool VerifyUpdateFile(const UpdatePublicKey& key, const std::string& file_name, const std::string& sha256_hex,
                      const std::string& signature_hex, const std::string& version, const std::string& date) {
  std::vector<unsigned char> sig;
  if (signature_hex.size() != 128 || !FromHex(signature_hex, sig)) return false;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  const auto signed_text = SignedUpdateText(file_name, sha256_hex, version, date);
  if (!signed_text) return false;
  const std::string& text = *signed_text;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

}  // namespace kv
