// Signatures of the files an update server offers. The publisher signs, with
// an Ed25519 key, the text
//     "KvSw-update-1:" + file name + ":" + SHA-256 of the file (64 lower-case
//     hexadecimal digits)
// and the manifest carries the signature (128 hexadecimal digits) in the
// file's member "sig". The program checks it against the public key it was
// built with (KV_UPDATE_PUBLIC_KEY, 64 hexadecimal digits); naming the file
// in the signed text keeps one signed file from standing in for another.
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

std::string SignedUpdateText(const std::string& file_name, const std::string& sha256_hex);

// Signs with the Ed25519 private key in the PEM file; returns the signature
// as 128 hexadecimal digits, and the public key's 64 digits in `public_hex`.
// Raises std::runtime_error when the key cannot be read or is not Ed25519.
std::string SignUpdateFile(const std::filesystem::path& private_key_pem, const std::string& file_name,
                           const std::string& sha256_hex, std::string* public_hex = nullptr);

// True when `signature_hex` is a valid signature of the file by `key`.
bool VerifyUpdateFile(const UpdatePublicKey& key, const std::string& file_name, const std::string& sha256_hex,
                      const std::string& signature_hex);

}  // namespace kv
