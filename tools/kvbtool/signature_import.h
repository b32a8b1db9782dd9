// Imports public signature sets in ClamAV's formats into a database source
// folder (the one `kvbtool build` reads, docs/database-format.md).
//
// Inputs: the signed or unsigned containers (.cvd, .cld, .cud: a 512-byte
// "ClamAV-VDB:" header, then a tar, gzip'd or not) and loose signature files.
// What converts exactly:
//   .hdb/.hdu, .hsb/.hsu with an MD5      -> main/md5.txt (whole-file MD5)
//   .mdb/.mdu, .msb/.msu with an MD5      -> main/smd5.txt (section MD5)
//   .fp, .sfp with an MD5                 -> main/whitelst.txt
//   .ndb/.ndu, target 0 or 1, offset EP+n, Sx+n or SL+n, hexadecimal bytes
//   and ?? only, within the first 2048 bytes -> addon/mask
// Everything else (other hashes, wildcard sizes, other offsets and pattern
// syntax, logical, bytecode and other signature kinds) is counted and
// skipped with its reason, never half-converted. Signatures that the sets'
// ignore lists (.ign, .ign2) withdraw are left out.
//
// Names: each signature's name becomes an identifier. Its first part gives
// the platform when it is Win, W32, Win32, WinNT or Win64; the first of its
// first two parts that is a built-in type word (Trojan, Worm, Adware...,
// compared without case) gives the type, else Malware (PUP for the .?du
// files of potentially unwanted programs). The parts left form the family
// name, one family per distinct text, written to addon/index.
//
// Outputs are written to temporary files beside their places and renamed
// into place by Finish(), so an import that fails leaves no half-written
// source behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::producer {

// What one input gave for one kind of signature.
struct ImportTally {
  std::string input;  // the file, and for a container member "file:member"
  std::string kind;   // the extension without its dot ("hdb")
  uint64_t converted = 0;
  std::map<std::string, uint64_t> skipped;  // reason -> lines
  uint64_t malformed = 0;                   // lines that do not parse
};

class SignatureImporter {
 public:
  // Writes into out_dir/main and out_dir/addon (created when missing).
  explicit SignatureImporter(const std::filesystem::path& out_dir);
  ~SignatureImporter();
  SignatureImporter(const SignatureImporter&) = delete;
  SignatureImporter& operator=(const SignatureImporter&) = delete;

  // Per-line messages ("FILE:LINE: message") go to `on_message`; at most
  // `message_limit` per input and kind, the rest only counted.
  std::function<void(const std::string&)> on_message;
  size_t message_limit = 20;

  // The first pass: gathers the signature names that the ignore lists of
  // `file` withdraw (loose .ign/.ign2 files, and those in containers), so
  // that the import of every input leaves them out. Failures are left to
  // the import.
  void CollectIgnoreLists(const std::filesystem::path& file);
  size_t Withdrawn() const;

  // Imports one file. Raises std::runtime_error when the file cannot be
  // read or is a container whose header or digest is wrong; what it gave
  // before the failure stays in the output.
  void ImportFile(const std::filesystem::path& file);

  // Writes the index and info entries and renames every output into place.
  void Finish();

  const std::vector<ImportTally>& Tallies() const;
  uint64_t Converted() const;
  size_t Families() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identifier text (24 hexadecimal digits) and family name a signature
// name maps to, with the family word given; `pua` picks PUP as the generic
// type. For tests and the documentation's examples.
struct MappedName {
  uint8_t type = 0;
  uint8_t platform = 0;
  std::string family;
};
MappedName MapSignatureName(std::string_view name, bool pua);

}  // namespace kv::producer
