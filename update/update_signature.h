// Signatures of the files an update server offers. The publisher signs, with
// an Ed25519 key, the text of four lines
//     "KvSw-update-2" "\n" file name "\n" SHA-256 of the file (64 lower-case
//     hexadecimal digits) "\n" version "\n" date
// where version and date are a database's own (its "info" entry, as the
// manifest's members "version" and "date" give them; empty for other
// files), and the manifest carries the signature (128 hexadecimal digits)
// in the file's member "sig". The program checks it against the public key
// it was built with (KV_UPDATE_PUBLIC_KEY, 64 hexadecimal digits). Naming
// the file keeps one signed file from standing in for another; the version
// and date let the program refuse an old signed database served again
// before it downloads it. No field may hold a line break.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace kv {

using UpdatePublicKey = std::array<unsigned char, 32>;

// The key built into this program, or nullopt when it was built without one.
std::optional<UpdatePublicKey> BuiltInUpdateKey();
// 64 hexadecimal digits as a key, or nullopt.
std::optional<UpdatePublicKey> ParseUpdateKey(const std::string& hex);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits; raises
// std::runtime_error when the file cannot be read.
std::string FileSha256Hex(const std::filesystem::path& file);

// The signed text; nullopt when a field holds a line break.
std::optional<std::string> SignedUpdateText(const std::string& file_name, const std::string& sha256_hex,
                                            const std::string& version = {}, const std::string& date = {});

// Signs with the Ed25519 private key in the PEM file; returns the signature
// as 128 hexadecimal digits, and the public key's 64 digits in `public_hex`.
// Raises std::runtime_error when the key cannot be read or is not Ed25519.
std::string SignUpdateFile(const std::filesystem::path& private_key_pem, const std::string& file_name,
                           const std::string& sha256_hex, std::string* public_hex = nullptr,
                           const std::string& version = {}, const std::string& date = {});

// True when `signature_hex` is a valid signature of the file by `key`.
[[nodiscard]] bool VerifyUpdateFile(const UpdatePublicKey& key, const std::string& file_name, const std::string& sha256_hex,
                      const std::string& signature_hex, const std::string& version = {},
                      const std::string& date = {});

}  // namespace kv
