/*
 * Turns a source folder into two scrambled ZIP archives and reads such archives back.
 * CollectEntries does the work for one subfolder: it parses the MD5 lists into sorted binary
 * records, copies the other texts unchanged and runs a checker over them, adding problems to a
 * shared issue list instead of stopping. CheckSource keeps only that list, while BuildDatabase
 * goes on to BuildZip and WriteScrambled only if it is empty. ReadArchive goes the other way with
 * the same pass phrase.
 */
#include "tools/kvbtool/producer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/db/database.h"
#include "engine/db/place_item.h"
#include "lib/index_mask.h"
#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/file_utils.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv::producer {
namespace fs = std::filesystem;

namespace {

// Opened in binary mode because text entries go into the archive byte for byte; text mode would
// change line ends on Windows.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at runs of blanks and tabs, so repeated, leading or trailing ones give no empty fields.
// The results are views into the caller's line and are valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Text entries copied as they are, by folder.
constexpr const char* kMainText[] = {"pl", "fuzzy", "info"};
// These lists decide which files CollectEntries reads, the order of the entries in the archive and
// which files are reported as strays. A new text entry must be added here, and it is checked only
// if CollectEntries also calls a checker for it.
constexpr const char* kAddonText[] = {"pl", "fuzzy", "mask", "sesi", "index", "info"};
// Names without the ".txt" that the source files carry. Each must also be in kMd5Tables, or the
// list command would count its lines instead of its records.
constexpr const char* kMainMd5[] = {"md5", "smd5", "whitelst"};
constexpr const char* kAddonMd5[] = {"md5", "smd5", "whitelst", "rico", "naco"};

void CheckIndex(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  TNameIndexTable table;
  TMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  try {
    table.Load(stream);
  } catch (const std::exception& e) {
    std::string pair = table.ErrorMessage();
    issues.push_back({file, 0, std::string(e.what()) + (pair.empty() ? "" : " (after " + pair + ")")});
  }
}

// The engine ignores fuzzy lines of another shape; a line of six fields
// whose identifier does not convert is malformed (the engine tolerates one).
void CheckFuzzy(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  auto lines = SplitLines(text);
  std::vector<std::string> el;
  for (size_t n = 0; n < lines.size(); ++n) {
    TStrUtils::ExplodeSTR(':', lines[n], el, true);
    if (el.size() != 6) continue;
    try {
      // Only whether ParseMask raises matters here; the mask itself is dropped.
      TIndexMask mask;
      ParseMask(el[5], mask);
    } catch (const std::exception& e) {
      issues.push_back({file, static_cast<int>(n + 1), std::string("identifier: ") + e.what()});
    }
  }
}

// A "sesi" line longer than 8 characters needs a count, a part list and a
// decimal signature number; the engine tolerates one line without them.
void CheckSesi(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  auto lines = SplitLines(text);
  std::vector<std::string> el;
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].size() <= 8) continue;
    TStrUtils::ExplodeSTR(':', lines[n], el, false);
    // The field count is tested first, so el[2] is read only when it exists. The count and the
    // part list themselves are not examined.
    if (el.size() < 3 || !ParseDecimal32(el[2]))
      issues.push_back({file, static_cast<int>(n + 1), "expected count:name!size|...:signature number"});
  }
}

// Every "mask" line must parse (one bad line fails the whole add-on
// archive); a record that can never match is reported too.
void CheckMask(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  auto lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const int lineno = static_cast<int>(n + 1);
    try {
      const TVirusRec r = ParseVirusRec(lines[n]);
      // A negative offset is sorted out first, so the sum below adds two values that are not
      // negative. It is done in 64 bits so that a large offset cannot overflow. A pattern of 4
      // bytes at kPatternWindow - 4 ends exactly at the limit and passes; one of 5 bytes there is
      // reported.
      if (r.Shift < 0) issues.push_back({file, lineno, "negative offset: the pattern never matches"});
      else if (static_cast<int64_t>(r.Body.size()) + r.Shift > kPatternWindow)
        issues.push_back({file, lineno, "pattern ends past byte " + std::to_string(kPatternWindow) +
                                            ": it never matches"});
    } catch (const std::exception& e) {
      issues.push_back({file, lineno, std::string("expected identifier:kind:position:pattern (") + e.what() + ")"});
    }
  }
}

// A "pl" line longer than 8 characters must parse as a rule (identifier |
// place; a registry place needs a key after its root); the engine tolerates
// one line that does not. A file or folder rule whose kind the identifier
// does not name is reported too: it would load as a registry rule.
void CheckPlaces(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  auto lines = SplitLines(text);
  // Left at its defaults: the check only asks whether a rule parses, so no real folders are filled
  // in.
  const PlaceFolders none;
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].size() <= 8) continue;
    const int lineno = static_cast<int>(n + 1);
    try {
      TPlaceItemRec rec;
      TPlaceItem::ParseRule(lines[n], none, rec);
      // Reached only for rules that parsed, as ParseRule raises otherwise. The message below
      // repeats these values, so both must be changed together.
      static constexpr uint16_t kKinds[] = {0x0000, 0x0100, 0x0200, 0x0300, 0x1000, 0x1100, 0x1200, 0x1300};
      if (std::find(std::begin(kKinds), std::end(kKinds), rec.mask.reserved_w0) == std::end(kKinds))
        issues.push_back({file, lineno, "the identifier's rule kind (its fifth to eighth digits) is not one of "
                                        "0000, 0100, 0200, 0300, 1000, 1100, 1200, 1300"});
    } catch (const std::exception& e) {
      issues.push_back({file, lineno, std::string("expected identifier|place (") + e.what() + ")"});
    }
  }
}

void CheckInfo(const std::string& text, const fs::path& file, std::vector<SourceIssue>& issues) {
  auto lines = SplitLines(text);
  if (lines.size() != 3)
    issues.push_back({file, 0,
                      "info must have exactly 3 lines (application, version, build time), has " +
                          std::to_string(lines.size())});
}

}  // namespace

// The name is compared by its text, letter case included, since one side is a std::string; with
// two plain character pointers the addresses would be compared.
bool IsMd5TableName(const std::string& name) {
  return std::find(std::begin(kMd5Tables), std::end(kMd5Tables), name) != std::end(kMd5Tables);
}

// Each line that is not blank or a comment gives either one record or one issue, because every
// failed test moves on to the next line. One run therefore reports all bad lines, and the caller
// must look at issues before using the records.
std::vector<TMD5Rec> ParseMd5Source(const std::string& text, const fs::path& file,
                                    std::vector<SourceIssue>& issues) {
  std::vector<TMD5Rec> records;
  auto lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    auto fields = Fields(line);
    // The empty test must come first, as fields[0] does not exist on a blank line. Blanks before
    // "#" are allowed, but a remark after the identifier counts as extra fields and makes the line
    // bad.
    if (fields.empty() || fields[0][0] == '#') continue;
    const int lineno = static_cast<int>(n + 1);
    if (fields.size() != 3) {
      issues.push_back({file, lineno, "expected 3 fields (digest size identifier), found " +
                                          std::to_string(fields.size())});
      continue;
    }
    // The braces give every member a defined start value, which matters because the whole record
    // is later copied into the archive as raw bytes.
    TMD5Rec r{};
    if (!MD5FromString(fields[0], r.md5)) {
      issues.push_back({file, lineno, "digest must be 32 hexadecimal digits: " + std::string(fields[0])});
      continue;
    }
    uint64_t size = 0;
    // Parsed into 64 bits so that 4294967296 is seen as too large instead of wrapping to 0.
    // Comparing p with the end refuses trailing characters: "12k" stops at the "k". A sign is
    // refused too, since from_chars takes none for an unsigned number.
    auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), size);
    if (ec != std::errc() || p != fields[1].data() + fields[1].size() || size > UINT32_MAX) {
      issues.push_back({file, lineno, "size must be a decimal number up to 4294967295: " +
                                          std::string(fields[1])});
      continue;
    }
    r.size = static_cast<uint32_t>(size);
    try {
      ParseMask(fields[2], r.mask);
    } catch (const std::exception& e) {
      issues.push_back({file, lineno, std::string("identifier: ") + e.what()});
      continue;
    }
    records.push_back(r);
  }
  return records;
}

// Compare above zero puts a before b, which gives the descending order; equal records yield false
// both ways, as the sort requires. Sizes are handed over as signed 32-bit numbers, so 4294967295
// is compared as -1.
void SortForEngine(std::vector<TMD5Rec>& records) {
  std::stable_sort(records.begin(), records.end(), [](const TMD5Rec& a, const TMD5Rec& b) {
    return TMD5Signature::Compare(a.md5, b.md5, static_cast<int32_t>(a.size),
                                  static_cast<int32_t>(b.size)) > 0;
  });
}

// Copies the records as they lie in memory, so the layout of TMD5Rec is the file format and
// changing the struct changes the archives. The empty case is left out because memcpy must not be
// given a null pointer, even for zero bytes.
std::vector<uint8_t> SerializeRecords(const std::vector<TMD5Rec>& records) {
  std::vector<uint8_t> out(records.size() * sizeof(TMD5Rec));
  if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
  return out;
}

namespace {
// Receives the finished bytes from libarchive; data is the vector given to archive_write_open2.
// Returning the full length reports that everything was taken.
la_ssize_t AppendCallback(struct archive*, void* data, const void* buffer, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(data);
  auto* p = static_cast<const uint8_t*>(buffer);
  out->insert(out->end(), p, p + length);
  return static_cast<la_ssize_t>(length);
}
}  // namespace

std::vector<uint8_t> BuildZip(const std::vector<ArchiveEntry>& entries) {
  std::vector<uint8_t> out;
  struct archive* a = archive_write_new();
  // Copies the error text before freeing the archive that owns it, then raises, so no caller of
  // fail goes on with a freed handle.
  auto fail = [&](const char* what) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "unknown error";
    archive_write_free(a);
    throw std::runtime_error(std::string(what) + ": " + why);
  };
  if (archive_write_set_format_zip(a) != ARCHIVE_OK) fail("zip format");
  // Keeps libarchive from padding the last block, so the output ends where the ZIP data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &out, nullptr, AppendCallback, nullptr, nullptr) != ARCHIVE_OK)
    fail("open zip");
  for (const auto& e : entries) {
    // Must be set before the entry's header is written, as it applies to the entries that follow
    // it.
    if ((e.compress ? archive_write_zip_set_compression_deflate(a)
                    : archive_write_zip_set_compression_store(a)) != ARCHIVE_OK)
      fail("zip compression");
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_entry_set_mtime(entry, 1767225600, 0);  // fixed, so builds are reproducible
    // The result is kept so that the entry can be freed before fail raises.
    int r = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK) fail("zip entry header");
    if (!e.bytes.empty() &&
        archive_write_data(a, e.bytes.data(), e.bytes.size()) != static_cast<la_ssize_t>(e.bytes.size()))
      fail("zip entry data");
  }
  // Closing writes the ZIP's central directory through AppendCallback, so out is complete only
  // after this call.
  if (archive_write_close(a) != ARCHIVE_OK) fail("close zip");
  archive_write_free(a);
  return out;
}

// Takes the ZIP by value because it is scrambled in place, leaving the caller's copy as it was
// unless it was moved in.
void WriteScrambled(const fs::path& file, std::vector<uint8_t> zip, const std::string& pass_phrase) {
  XorWithRepeatingKey(zip, ArchiveKey(pass_phrase));
  WriteFileAtomically(file, zip);
}

// A source file that does not exist is skipped without an issue, so an archive may lack entries.
// Entries are returned even when issues were found, and callers must test issues before writing
// them. MD5 tables come first, then texts, both in the order of the lists above.
std::vector<ArchiveEntry> CollectEntries(const fs::path& folder, bool addon,
                                         std::vector<SourceIssue>& issues) {
  std::vector<ArchiveEntry> entries;
  const auto md5_names = addon ? std::vector<std::string>(std::begin(kAddonMd5), std::end(kAddonMd5))
                               : std::vector<std::string>(std::begin(kMainMd5), std::end(kMainMd5));
  const auto text_names = addon ? std::vector<std::string>(std::begin(kAddonText), std::end(kAddonText))
                                : std::vector<std::string>(std::begin(kMainText), std::end(kMainText));
  for (const auto& name : md5_names) {
    fs::path src = folder / (name + ".txt");
    if (!fs::exists(src)) continue;
    auto records = ParseMd5Source(ReadText(src), src, issues);
    SortForEngine(records);
    // Digests do not compress; storing them keeps loading a plain copy.
    entries.push_back({name, SerializeRecords(records), false});
  }
  for (const auto& name : text_names) {
    fs::path src = folder / name;
    if (!fs::exists(src)) continue;
    std::string text = ReadText(src);
    if (name == "index") CheckIndex(text, src, issues);
    if (name == "info") CheckInfo(text, src, issues);
    if (name == "fuzzy") CheckFuzzy(text, src, issues);
    if (name == "sesi") CheckSesi(text, src, issues);
    if (name == "mask") CheckMask(text, src, issues);
    if (name == "pl") CheckPlaces(text, src, issues);
    entries.push_back({name, std::vector<uint8_t>(text.begin(), text.end()), true});
  }
  // The iterator raises on a folder that does not exist; with this test a missing "main" or
  // "addon" just gives no entries.
  if (fs::exists(folder)) {
    for (const auto& de : fs::directory_iterator(folder)) {
      std::string n = de.path().filename().string();
      // The stem is filled only for names ending in ".txt" and is matched with the MD5 tables
      // alone. "md5.txt" is thus known, while "md5" and "pl.txt" are reported, and so is
      // "rico.txt" in the main folder.
      std::string stem = n.size() > 4 && n.ends_with(".txt") ? n.substr(0, n.size() - 4) : "";
      bool known = std::find(text_names.begin(), text_names.end(), n) != text_names.end() ||
                   std::find(md5_names.begin(), md5_names.end(), stem) != md5_names.end();
      if (!known && n != "README.md" && n[0] != '.')
        issues.push_back({de.path(), 0, "not a source of the " +
                                            std::string(addon ? "add-on" : "main") + " archive"});
    }
  }
  return entries;
}

// Runs the same collection as a build but drops the entries, so both find the same problems in the
// two folders.
std::vector<SourceIssue> CheckSource(const fs::path& src) {
  std::vector<SourceIssue> issues;
  if (!fs::is_directory(src)) {
    issues.push_back({src, 0, "source folder does not exist"});
    return issues;
  }
  CollectEntries(src / "main", false, issues);
  CollectEntries(src / "addon", true, issues);
  return issues;
}

void BuildDatabase(const fs::path& src, const fs::path& out, const std::string& pass_phrase) {
  if (!fs::is_directory(src)) throw std::runtime_error("source folder does not exist: " + src.string());
  std::vector<SourceIssue> issues;
  auto main_entries = CollectEntries(src / "main", false, issues);
  auto addon_entries = CollectEntries(src / "addon", true, issues);
  // Both folders are collected before this test, so the message lists the problems of both, and
  // nothing has been written yet: archives from an earlier build stay as they are.
  if (!issues.empty()) {
    std::string msg = "the source has " + std::to_string(issues.size()) + " problem(s):";
    for (const auto& i : issues)
      msg += "\n  " + i.file.string() + (i.line ? ":" + std::to_string(i.line) : "") + ": " + i.message;
    throw std::runtime_error(msg);
  }
  fs::create_directories(out);
  WriteScrambled(out / TkvbDB::kMainFile, BuildZip(main_entries), pass_phrase);
  WriteScrambled(out / TkvbDB::kAddonFile, BuildZip(addon_entries), pass_phrase);
}

// The key must come from the pass phrase used for writing. The source is declared before the
// reader that is built on it, so it is destroyed after it. The compress flag is set to true for
// every entry and does not tell how the entry was stored.
std::vector<ArchiveEntry> ReadArchive(const fs::path& file, const std::string& pass_phrase) {
  ScrambledFileSource source(file, ArchiveKey(pass_phrase));
  ZipArchiveReader zip(source);
  std::vector<ArchiveEntry> entries;
  for (size_t i = 0; i < zip.Names().size(); ++i)
    entries.push_back({zip.Names()[i], zip.ReadEntryBytes(i), true});
  return entries;
}

}  // namespace kv::producer
