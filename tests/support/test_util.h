// Helpers shared by the unit tests: temporary folders and database archives
// built on the fly.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/db/md5_signature.h"
#include "tools/kvbtool/producer.h"

namespace kvtest {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // A fresh folder of a random name (create_directory fails on a taken one).
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("kvtest." + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
      if (attempt > 100) std::abort();
    }
#else
    std::string templ = (std::filesystem::temp_directory_path() / "kvtest.XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    path_ = templ;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char block[4096];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<size_t>(in.gcount()));
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline kv::TMD5Rec Rec(const std::string& digest_hex, uint32_t size, const std::string& mask_text) {
  kv::TMD5Rec r{};
  // A digest the test mistyped must not become an all-zero one silently.
  if (!kv::MD5FromString(digest_hex, r.md5)) throw std::invalid_argument("not an MD5: " + digest_hex);
  r.size = size;
  kv::ParseMask(mask_text, r.mask);
  return r;
}

inline kv::TMD5Rec RecOf(const std::string& content, const std::string& mask_text) {
  kv::TMD5Rec r{};
  r.md5 = kv::MD5OfString(content);
  r.size = static_cast<uint32_t>(content.size());
  kv::ParseMask(mask_text, r.mask);
  return r;
}

// A scrambled archive with the given entries, written to `file`.
inline void WriteArchive(const std::filesystem::path& file,
                         const std::vector<kv::producer::ArchiveEntry>& entries,
                         const std::string& pass_phrase = "KvSw-26") {
  kv::producer::WriteScrambled(file, kv::producer::BuildZip(entries), pass_phrase);
}

inline kv::producer::ArchiveEntry Md5Entry(const std::string& name, std::vector<kv::TMD5Rec> recs) {
  kv::producer::SortForEngine(recs);
  return {name, kv::producer::SerializeRecords(recs), false};
}

inline kv::producer::ArchiveEntry TextEntry(const std::string& name, const std::string& text) {
  return {name, Bytes(text), true};
}

// The 68-byte EICAR anti-virus test file, assembled so that no copy of it sits
// in the source.
inline std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

}  // namespace kvtest
