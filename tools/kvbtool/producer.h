// The database producer: turns a source folder into the two scrambled archives
// the engine loads, and reads archives back for listing and unpacking.
//
// Source folder layout (docs/database-format.md):
//   SRC/main/   md5.txt smd5.txt whitelst.txt        -> binary MD5 tables
//               pl fuzzy info                         -> copied as they are
//   SRC/addon/  md5.txt smd5.txt whitelst.txt rico.txt naco.txt
//               pl fuzzy mask sesi index info
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/db/md5_signature.h"

namespace kv::producer {

struct SourceIssue {
  std::filesystem::path file;
  int line = 0;  // 1-based; 0 for the file as a whole
  std::string message;
};

struct ArchiveEntry {
  std::string name;
  std::vector<uint8_t> bytes;
  bool compress = true;
};

// MD5-type table entries, built from "<name>.txt" sources.
inline constexpr const char* kMd5Tables[] = {"md5", "smd5", "whitelst", "rico", "naco"};
bool IsMd5TableName(const std::string& name);

// Parses MD5 table source lines: "<32 hex digits> <size> <identifier>", where
// size is decimal (0 .. 4294967295) and the identifier is 8, 16 or 24
// hexadecimal digits. Blank lines and lines starting with '#' are skipped.
// Every bad line is added to `issues`; good lines become records.
std::vector<TMD5Rec> ParseMd5Source(const std::string& text, const std::filesystem::path& file,
                                    std::vector<SourceIssue>& issues);

// Sorts records into the engine's order: descending by TMD5Signature::Compare,
// records that compare equal keeping their source order.
void SortForEngine(std::vector<TMD5Rec>& records);

// Record bytes laid end to end.
std::vector<uint8_t> SerializeRecords(const std::vector<TMD5Rec>& records);

// A ZIP archive holding the entries in order (deflated or stored).
std::vector<uint8_t> BuildZip(const std::vector<ArchiveEntry>& entries);

// Scrambles `zip` with the key of `pass_phrase` and writes it atomically.
void WriteScrambled(const std::filesystem::path& file, std::vector<uint8_t> zip,
                    const std::string& pass_phrase);

// The entries of one source folder ("main" or "addon"); bad lines go to issues.
std::vector<ArchiveEntry> CollectEntries(const std::filesystem::path& folder, bool addon,
                                         std::vector<SourceIssue>& issues);

// Checks every source file of SRC; returns the issues found (empty: all good).
std::vector<SourceIssue> CheckSource(const std::filesystem::path& src);

// Builds OUT/dbmain.kvb and OUT/dbaddon.kvb from SRC. Raises std::runtime_error
// listing the issues when the source has any.
void BuildDatabase(const std::filesystem::path& src, const std::filesystem::path& out,
                   const std::string& pass_phrase);

// The entries of a scrambled archive, in directory order, with their bytes.
std::vector<ArchiveEntry> ReadArchive(const std::filesystem::path& file,
                                      const std::string& pass_phrase);

}  // namespace kv::producer
