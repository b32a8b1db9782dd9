#include "tools/kvbtool/signature_import.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "engine/db/name_index.h"
#include "engine/db/virus_signature.h"
#include "lib/large_array.h"
#include "lib/long_path.h"
#include "lib/md5.h"
#include "lib/str_utils.h"

namespace kv::producer {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHeaderSize = 512;          // the containers' "ClamAV-VDB:" header
constexpr size_t kChunk = 1 << 20;           // bytes read at a time
constexpr size_t kFlushAt = 4 << 20;         // output buffered up to this
constexpr uint8_t kTypePUP = 1;              // the built-in type numbers
constexpr uint8_t kTypeMalware = 0;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string ErrnoText() { return std::strerror(errno); }

// A file written beside its place under a temporary name and renamed into
// place by Commit(); dropped when never committed.
class PendingFile {
 public:
  explicit PendingFile(fs::path target) : target_(std::move(target)), temp_(fs::path(target_) += ".import-tmp") {}
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (!committed_) fs::remove(temp_, ignored);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  std::string& Buffer() { return buffer_; }
  void MaybeFlush() {
    if (buffer_.size() >= kFlushAt) Flush();
  }
  void Commit() {
    Flush();
    if (FlushDescriptor(fd_) != 0) Fail(temp_.string() + ": " + ErrnoText());
    ::close(fd_);
    fd_ = -1;
    if (!RenameReplacing(temp_, target_)) Fail(target_.string() + ": " + ErrnoText());
    committed_ = true;
  }

 private:
  void Flush() {
    if (fd_ < 0) {
      fd_ = OpenPath(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) Fail(temp_.string() + ": " + ErrnoText());
    }
    const char* p = buffer_.data();
    size_t left = buffer_.size();
    while (left) {
      const ssize_t n = WriteSome(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(temp_.string() + ": " + ErrnoText());
      p += n;
      left -= static_cast<size_t>(n);
    }
    buffer_.clear();
  }

  fs::path target_, temp_;
  std::string buffer_;
  int fd_ = -1;
  bool committed_ = false;
};

// Splits bytes arriving in chunks into lines (LF or CRLF); the callback gets
// each line without its end and its 1-based number.
template <typename OnLine>
class LineSplitter {
 public:
  explicit LineSplitter(OnLine on_line) : on_line_(std::move(on_line)) {}
  void Feed(const char* data, size_t size) {
    while (size) {
      const void* nl = std::memchr(data, '\n', size);
      if (!nl) {
        carry_.append(data, size);
        return;
      }
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - data);
      if (carry_.empty()) {
        Emit(std::string_view(data, n));
      } else {
        carry_.append(data, n);
        Emit(carry_);
        carry_.clear();
      }
      data += n + 1;
      size -= n + 1;
    }
  }
  void Finish() {
    if (!carry_.empty()) Emit(carry_);
    carry_.clear();
  }

 private:
  void Emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line, ++line_no_);
  }
  OnLine on_line_;
  std::string carry_;
  uint64_t line_no_ = 0;
};

// Up to `max` ':'-separated fields; the count found (max + 1 when there are more).
size_t SplitColons(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0;
  for (;;) {
    const size_t c = line.find(':');
    if (n == max) return max + 1;
    out[n++] = line.substr(0, c);
    if (c == std::string_view::npos) return n;
    line.remove_prefix(c + 1);
  }
}

// Each byte's upper-case hexadecimal digit, or 0 for a byte that is none.
constexpr std::array<char, 256> kHexUpper = [] {
  std::array<char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = t[c + 32] = static_cast<char>(c);
  return t;
}();

bool IsHex(char c) { return kHexUpper[static_cast<unsigned char>(c)] != 0; }
bool AllHex(std::string_view s) {
  unsigned bad = 0;
  for (char c : s) bad |= kHexUpper[static_cast<unsigned char>(c)] == 0;
  return !bad;
}

bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Names are kept to printable ASCII without blanks: they become detection
// names and JSON text, and ClamAV's own are all of that shape.
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// Writes `digits` upper-case hexadecimal digits of v at p; returns the end.
char* WriteHex(char* p, uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i, v >>= 4) p[i] = kDigits[v & 0xF];
  return p + digits;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  char buf[8];
  out.append(buf, static_cast<size_t>(WriteHex(buf, v, digits) - buf));
}

enum class Kind { Md5, Section, WhiteList, Pattern, IgnoreList, Other, Ignored };

struct KindInfo {
  Kind kind;
  bool pua;
};

// The handling of a signature file by its extension (lower case, no dot).
KindInfo KindOf(const std::string& ext) {
  static const std::unordered_map<std::string, KindInfo> kinds = {
      {"hdb", {Kind::Md5, false}},       {"hsb", {Kind::Md5, false}},     {"hdu", {Kind::Md5, true}},
      {"hsu", {Kind::Md5, true}},        {"mdb", {Kind::Section, false}}, {"msb", {Kind::Section, false}},
      {"mdu", {Kind::Section, true}},    {"msu", {Kind::Section, true}},  {"fp", {Kind::WhiteList, false}},
      {"sfp", {Kind::WhiteList, false}}, {"ndb", {Kind::Pattern, false}}, {"ndu", {Kind::Pattern, true}},
      {"info", {Kind::Ignored, false}},  {"ign", {Kind::IgnoreList, false}},
      {"ign2", {Kind::IgnoreList, false}},
  };
  auto it = kinds.find(ext);
  return it == kinds.end() ? KindInfo{Kind::Other, false} : it->second;
}

std::string LowerExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : LowerAscii(base.substr(dot + 1));
}

std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Names hold printable ASCII only (PlainName), so quoting and the two
// escapes are all JSON needs.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The built-in type words and their numbers.
const std::vector<std::pair<std::string, uint8_t>>& TypeWords() {
  static const auto types = [] {
    TNameIndexTable table;
    std::vector<std::pair<std::string, uint8_t>> t;
    for (const auto& [k, v] : table.CurrentNames()->Ftype) t.emplace_back(v, static_cast<uint8_t>(k));
    return t;
  }();
  return types;
}

struct NameParts {
  uint8_t type = 0;
  uint8_t platform = 0;
  std::string_view family;  // into the name, or into the scratch text
};

// The mapping without allocating in the usual cases: the family is a piece
// of the name unless the type word stood between two parts that stay.
NameParts MapName(std::string_view name, bool pua, std::string& scratch) {
  NameParts m;
  m.type = pua ? kTypePUP : kTypeMalware;
  // The first three parts are all the mapping looks at; part 2 is the rest.
  std::string_view part[3];
  size_t parts = 0;
  for (size_t start = 0; parts < 3;) {
    const size_t dot = parts == 2 ? std::string_view::npos : name.find('.', start);
    part[parts++] = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool used[3] = {false, false, false};
  size_t left = parts;
  if (left > 1) {
    static constexpr std::pair<const char*, uint8_t> kPlatforms[] = {
        {"Win", 2}, {"W32", 2}, {"Win32", 2}, {"WinNT", 1}, {"Win64", 3}};
    for (const auto& [word, platform] : kPlatforms)
      if (SameTextAscii(part[0], word)) {
        m.platform = platform;
        used[0] = true;
        --left;
        break;
      }
  }
  for (size_t i = 0; i < 2 && i < parts && left > 1; ++i) {
    if (used[i]) continue;
    bool found = false;
    for (const auto& [word, type] : TypeWords())
      if (SameTextAscii(part[i], word)) {
        m.type = type;
        used[i] = true;
        --left;
        found = true;
        break;
      }
    if (found) break;
  }
  // The parts left, joined by dots.
  size_t first = 0;
  while (first < parts && used[first]) ++first;
  if (first == parts) {
    m.family = name;
  } else if (first + 1 < parts && used[first + 1]) {  // "Unix.Trojan.Mirai": Unix + "." + Mirai
    scratch.assign(part[first]);
    for (size_t i = first + 2; i < parts; ++i) scratch.append(".").append(part[i]);
    m.family = scratch;
  } else {
    m.family = name.substr(static_cast<size_t>(part[first].data() - name.data()));
  }
  return m;
}

// Family names and their words (1, 2, ... in order of first use), in one
// block of text and an open-addressing table: millions of names cost little
// more than their text.
// Zeroed 64-bit slots from the system, on huge pages where it gives them:
// a table of millions of names is read at random, and with 4 KiB pages
// nearly every probe would also miss the address cache.
class SlotArray {
 public:
  explicit SlotArray(size_t count) : count_(count), bytes_(count * sizeof(uint64_t)) {
    slots_ = static_cast<uint64_t*>(AllocateZeroed(bytes_, mapped_));
  }
  ~SlotArray() { ReleaseZeroed(slots_, bytes_, mapped_); }
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  void Swap(SlotArray& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(count_, other.count_);
    std::swap(bytes_, other.bytes_);
    std::swap(mapped_, other.mapped_);
  }
  size_t Size() const { return count_; }
  uint64_t& operator[](size_t i) { return slots_[i]; }

 private:
  uint64_t* slots_ = nullptr;
  size_t count_, bytes_;
  bool mapped_ = false;
};

// Family names and their words (1, 2, ... in order of first use), in one
// block of text and an open-addressing table: millions of names cost little
// more than their text.
class FamilyTable {
 public:
  FamilyTable() : slots_(1 << 10) {}

  uint32_t WordOf(std::string_view name) {
    if ((ends_.size() + 1) * 2 > slots_.Size()) Grow();
    const size_t mask = slots_.Size() - 1;
    // A slot holds the word in its low half and the hash's high half above
    // it: a probe past another name rarely reads that name's text, and the
    // table grows without hashing any name again (the place is taken from
    // the kept half; the table never grows past 2^32 slots).
    const uint64_t tag = std::hash<std::string_view>()(name) >> 32;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        text_.append(name);
        ends_.push_back(text_.size());
        const auto word = static_cast<uint32_t>(ends_.size());
        slots_[i] = (tag << 32) | word;
        return word;
      }
      const auto word = static_cast<uint32_t>(slot);
      if ((slot >> 32) == tag && Name(word) == name) return word;
    }
  }
  size_t Size() const { return ends_.size(); }
  std::string_view Name(uint32_t word) const {
    const size_t begin = word > 1 ? ends_[word - 2] : 0;
    return std::string_view(text_).substr(begin, ends_[word - 1] - begin);
  }

 private:
  void Grow() {
    SlotArray bigger(slots_.Size() * 2);
    const size_t mask = bigger.Size() - 1;
    for (size_t i = 0; i < slots_.Size(); ++i) {
      const uint64_t slot = slots_[i];
      if (!slot) continue;
      size_t j = (slot >> 32) & mask;
      while (bigger[j]) j = (j + 1) & mask;
      bigger[j] = slot;
    }
    slots_.Swap(bigger);
  }

  std::string text_;
  std::vector<size_t> ends_;  // end of family word w's text at w - 1
  SlotArray slots_;
};

}  // namespace

MappedName MapSignatureName(std::string_view name, bool pua) {
  std::string scratch;
  const NameParts p = MapName(name, pua, scratch);
  return {p.type, p.platform, std::string(p.family)};
}

struct SignatureImporter::Impl {
  explicit Impl(const fs::path& out)
      : md5(out / "main" / "md5.txt"),
        smd5(out / "main" / "smd5.txt"),
        whitelist(out / "main" / "whitelst.txt"),
        mask(out / "addon" / "mask"),
        index(out / "addon" / "index"),
        main_info(out / "main" / "info"),
        addon_info(out / "addon" / "info") {
    for (PendingFile* f : {&md5, &smd5, &whitelist})
      f->Buffer() = "# Imported by kvbtool import: digest, size in bytes, detection identifier.\n";
  }

  PendingFile md5, smd5, whitelist, mask, index, main_info, addon_info;
  FamilyTable families;
  std::string scratch;  // a family name that is not a piece of its signature's name
  // Names the sets' ignore lists withdraw (.ign2: "Name" or "Name:MD5";
  // .ign: "db:line:Name"), gathered from every input before the import.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> withdrawn;
  bool collecting = false;  // the first pass: ignore lists only
  std::vector<ImportTally> tallies;
  std::vector<std::string> versions;
  std::function<void(const std::string&)>* on_message = nullptr;
  size_t message_limit = 20;
  uint64_t converted = 0;

  // One input and kind being read.
  struct Context {
    ImportTally* tally;
    KindInfo kind;
    size_t messages = 0;
  };

  // The 24-digit identifier of a signature name.
  static constexpr size_t kIdentifierDigits = 24;
  // Writes the 24-digit identifier of a signature name at p.
  char* WriteIdentifier(char* p, std::string_view name, bool pua) {
    const NameParts m = MapName(name, pua, scratch);
    const uint32_t family = families.WordOf(m.family);
    p = WriteHex(p, m.type, 2);
    p = WriteHex(p, 0, 6);  // analyst and variant
    p = WriteHex(p, family, 8);
    p = WriteHex(p, 0, 4);  // section number
    p = WriteHex(p, m.platform, 2);
    return WriteHex(p, 0, 2);  // the detection kind: each table sets its own
  }

  void Malformed(Context& c, uint64_t line, const std::string& why) {
    ++c.tally->malformed;
    if (c.messages++ < message_limit && on_message && *on_message)
      (*on_message)(c.tally->input + ":" + std::to_string(line) + ": " + why);
  }
  static void Skip(Context& c, const char* why) { ++c.tally->skipped[why]; }

  // A hash field: true for an MD5 (32 hexadecimal digits); a SHA-1 or
  // SHA-256 is counted as skipped, anything else as malformed.
  bool Md5Field(Context& c, uint64_t line, std::string_view hash) {
    if (!AllHex(hash) || (hash.size() != 32 && hash.size() != 40 && hash.size() != 64)) {
      Malformed(c, line, "the hash is not 32, 40 or 64 hexadecimal digits");
      return false;
    }
    if (hash.size() == 40) Skip(c, "SHA-1 hash");
    if (hash.size() == 64) Skip(c, "SHA-256 hash");
    return hash.size() == 32;
  }
  bool SizeField(Context& c, uint64_t line, std::string_view size, uint64_t& value) {
    if (size == "*") {
      Skip(c, "wildcard size");
      return false;
    }
    if (!ParseU64(size, value)) {
      Malformed(c, line, "the size is not a decimal number");
      return false;
    }
    if (value > UINT32_MAX) {
      Skip(c, "size over 4 GiB");
      return false;
    }
    return true;
  }
  bool NameField(Context& c, uint64_t line, std::string_view name) {
    if (!PlainName(name)) {
      Malformed(c, line, "the name is empty or holds blanks, control or non-ASCII characters");
      return false;
    }
    if (!withdrawn.empty() && withdrawn.find(name) != withdrawn.end()) {
      Skip(c, "withdrawn by an ignore list");
      return false;
    }
    return true;
  }

  // A line of an ignore list, in the first pass.
  void IgnoreLine(const std::string& ext, std::string_view line) {
    std::string_view f[4];
    const size_t count = SplitColons(line, f, 3);
    const std::string_view name = ext == "ign" ? (count >= 3 ? f[2] : std::string_view()) : f[0];
    if (PlainName(name)) withdrawn.emplace(name);
  }

  // HASH:SIZE:NAME[:FLEVEL] (whole files, white lists) or
  // SIZE:HASH:NAME[:FLEVEL] (sections).
  void HashLine(Context& c, std::string_view line, uint64_t n) {
    std::string_view f[4];
    const size_t count = SplitColons(line, f, 4);
    if (count < 3 || count > 4) {
      Malformed(c, n, "expected 3 or 4 ':'-separated fields, found " + std::string(count > 4 ? "more" : std::to_string(count)));
      return;
    }
    const bool section = c.kind.kind == Kind::Section;
    const std::string_view hash = section ? f[1] : f[0];
    const std::string_view size_text = section ? f[0] : f[1];
    uint64_t size = 0;
    if (!NameField(c, n, f[2]) || !Md5Field(c, n, hash) || !SizeField(c, n, size_text, size)) return;
    PendingFile& out = c.kind.kind == Kind::Md5 ? md5 : section ? smd5 : whitelist;
    // The line is put together in place: one append, not one per field.
    std::string& b = out.Buffer();
    const size_t at = b.size();
    b.resize(at + 32 + 1 + size_text.size() + 1 + kIdentifierDigits + 1);
    char* p = b.data() + at;
    for (size_t i = 0; i < 32; ++i) p[i] = kHexUpper[static_cast<unsigned char>(hash[i])];
    p += 32;
    *p++ = ' ';
    std::memcpy(p, size_text.data(), size_text.size());
    p += size_text.size();
    *p++ = ' ';
    if (c.kind.kind == Kind::WhiteList) p = WriteHex(p, 0, kIdentifierDigits / 3);  // white lists name nothing
    else p = WriteIdentifier(p, f[2], c.kind.pua);
    *p++ = '\n';
    b.resize(static_cast<size_t>(p - b.data()));
    out.MaybeFlush();
    ++c.tally->converted;
    ++converted;
  }

  // NAME:TARGET:OFFSET:HEX[:MINFL[:MAXFL]]
  void PatternLine(Context& c, std::string_view line, uint64_t n) {
    std::string_view f[6];
    const size_t count = SplitColons(line, f, 6);
    if (count < 4 || count > 6) {
      Malformed(c, n, "expected 4 to 6 ':'-separated fields");
      return;
    }
    if (!NameField(c, n, f[0])) return;
    if (f[1] != "0" && f[1] != "1") {
      uint64_t t = 0;
      if (!ParseU64(f[1], t)) return Malformed(c, n, "the target type is not a number");
      return Skip(c, "target type other than 0 or 1");
    }
    // The offset: EP+n, Sx+n or SL+n, nothing floating (",m") or negative.
    const std::string_view offset = f[2];
    if (offset.find(',') != std::string_view::npos) return Skip(c, "floating offset");
    std::string_view base, rest;
    if (offset.starts_with("EP+")) {
      base = "EP+";
      rest = offset.substr(3);
    } else if (offset.starts_with("SL+")) {
      base = "SL+";
      rest = offset.substr(3);
    } else if (offset.size() > 1 && offset[0] == 'S' && offset[1] >= '0' && offset[1] <= '9') {
      const size_t plus = offset.find('+');
      if (plus == std::string_view::npos) return Skip(c, "offset other than EP+n, Sx+n, SL+n");
      uint64_t section = 0;
      if (!ParseU64(offset.substr(1, plus - 1), section)) return Malformed(c, n, "bad section number");
      if (section > 255) return Skip(c, "section number over 255");
      base = offset.substr(0, plus + 1);
      rest = offset.substr(plus + 1);
    } else {
      return Skip(c, "offset other than EP+n, Sx+n, SL+n");
    }
    uint64_t shift = 0;
    if (!ParseU64(rest, shift)) return Skip(c, "offset other than EP+n, Sx+n, SL+n");
    // The pattern: byte pairs and ?? only.
    const std::string_view hex = f[3];
    for (size_t i = 0; i < hex.size(); ++i) {
      const char ch = hex[i];
      if (IsHex(ch) || ch == '?') continue;
      if (ch == '*') return Skip(c, "pattern with * wildcard");
      if (ch == '{') return Skip(c, "pattern with {n-m} jump");
      if (ch == '(' || ch == '|' || ch == ')') return Skip(c, "pattern with alternatives");
      if (ch == '[' || ch == ']') return Skip(c, "pattern with [n-m] range");
      if (ch == '!') return Skip(c, "pattern with negation");
      return Malformed(c, n, std::string("unexpected character '") + ch + "' in the pattern");
    }
    if (hex.empty() || hex.size() % 2) return Malformed(c, n, "the pattern is not whole bytes");
    for (size_t i = 0; i < hex.size(); i += 2)
      if ((hex[i] == '?') != (hex[i + 1] == '?')) return Skip(c, "pattern with half-byte wildcard");
    if (shift + hex.size() / 2 > static_cast<uint64_t>(kPatternWindow))
      return Skip(c, "pattern ends past byte 2048");

    std::string entry(kIdentifierDigits, '0');
    WriteIdentifier(entry.data(), f[0], c.kind.pua);
    entry.push_back(':');
    entry.append(f[1]);
    entry.push_back(':');
    entry.append(base);
    entry.append(std::to_string(shift));
    entry.push_back(':');
    for (char ch : hex) entry.push_back(ch == '?' ? '?' : kHexUpper[static_cast<unsigned char>(ch)]);
    // What the engine would refuse never reaches the entry: one bad line
    // fails the whole add-on archive.
    try {
      (void)ParseVirusRec(entry);
    } catch (const std::exception& e) {
      return Malformed(c, n, std::string("does not convert: ") + e.what());
    }
    mask.Buffer().append(entry).push_back('\n');
    mask.MaybeFlush();
    ++c.tally->converted;
    ++converted;
  }

  void Line(Context& c, std::string_view line, uint64_t n) {
    if (line.empty() || line[0] == '#') return;
    if (collecting) {
      if (c.kind.kind == Kind::IgnoreList) IgnoreLine(c.tally->kind, line);
      return;
    }
    switch (c.kind.kind) {
      case Kind::Md5:
      case Kind::Section:
      case Kind::WhiteList: HashLine(c, line, n); break;
      case Kind::Pattern: PatternLine(c, line, n); break;
      case Kind::Other: Skip(c, "signature kind not convertible"); break;
      case Kind::IgnoreList:  // applied before the import
      case Kind::Ignored: break;
    }
  }

  ImportTally& TallyFor(const std::string& input, const std::string& ext) {
    tallies.push_back({input, ext.empty() ? "(none)" : ext, 0, {}, 0});
    return tallies.back();
  }

  // Reads one signature text through `read`, which fills a buffer and
  // returns the bytes read (0 at the end; raises on failure).
  template <typename Read>
  void ReadSignatures(const std::string& input, const std::string& ext, Read read) {
    const KindInfo kind = KindOf(ext);
    if (collecting && kind.kind != Kind::IgnoreList) return;
    ImportTally& tally = TallyFor(input, ext);
    Context c{&tally, kind};
    LineSplitter splitter([&](std::string_view line, uint64_t n) { Line(c, line, n); });
    // Not zero-filled: every byte handed on was read into it first.
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      const size_t got = read(buffer.get(), kChunk);
      if (!got) break;
      splitter.Feed(buffer.get(), got);
    }
    splitter.Finish();
    if (kind.kind == Kind::Ignored || kind.kind == Kind::IgnoreList || collecting) tallies.pop_back();
    if (c.messages > message_limit && on_message && *on_message)
      (*on_message)(input + ": " + std::to_string(c.messages - message_limit) + " more malformed lines");
  }

  void ImportLoose(const fs::path& file) {
    FILE* f = OpenStdio(file, "rb");
    if (!f) Fail(file.string() + ": " + ErrnoText());
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    ReadSignatures(file.string(), LowerExtension(file.filename().string()), [&](char* buf, size_t size) {
      const size_t got = std::fread(buf, 1, size, f);
      if (!got && std::ferror(f)) Fail(file.string() + ": " + ErrnoText());
      return got;
    });
    if (!collecting) versions.push_back(file.filename().string());
  }

  struct ContainerRead {
    FILE* f;
    std::vector<char> buffer = std::vector<char>(kChunk);
  };
  static la_ssize_t ReadCallback(struct archive*, void* data, const void** out) {
    auto* r = static_cast<ContainerRead*>(data);
    const size_t got = std::fread(r->buffer.data(), 1, r->buffer.size(), r->f);
    *out = r->buffer.data();
    return std::ferror(r->f) ? -1 : static_cast<la_ssize_t>(got);
  }

  void ImportContainer(const fs::path& file, const std::string& ext) {
    const std::string input = file.string();
    FILE* f = OpenStdio(file, "rb");
    if (!f) Fail(input + ": " + ErrnoText());
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    char header[kHeaderSize + 1] = {};
    if (std::fread(header, 1, kHeaderSize, f) != kHeaderSize || std::strncmp(header, "ClamAV-VDB:", 11) != 0)
      Fail(input + ": not a signature container (no \"ClamAV-VDB:\" header)");
    std::string_view fields[10];
    const std::string_view text(header, std::strlen(header));
    const size_t count = SplitColons(text.substr(0, text.find_last_not_of(' ') + 1), fields, 9);
    if (count < 6) Fail(input + ": the container header has too few fields");
    // The digest field is the MD5 of everything after the header (checked
    // in the import pass; the first pass only gathers ignore lists).
    Md5Hasher hasher;
    if (collecting) std::fseek(f, 0, SEEK_END);
    std::vector<char> chunk(kChunk);
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;) hasher.Update(chunk.data(), got);
    if (std::ferror(f)) Fail(input + ": " + ErrnoText());
    const std::string digest = MD5ToString(hasher.Final());
    if (!collecting && !SameTextAscii(digest, fields[5])) {
      // A .cld is rewritten in place by its updater, and its header may
      // still name the digest of the file it came from.
      if (ext != "cld") Fail(input + ": the content's MD5 is " + digest + ", the header says " + std::string(fields[5]));
      if (on_message && *on_message)
        (*on_message)(input + ": the content's MD5 differs from the header's (usual for a .cld); imported anyway");
    }
    if (!collecting) versions.push_back(file.stem().string() + " " + std::string(fields[2]));

    if (std::fseek(f, static_cast<long>(kHeaderSize), SEEK_SET) != 0) Fail(input + ": " + ErrnoText());
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
    if (!a) Fail("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    ContainerRead source{f};
    if (archive_read_open(a.get(), &source, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
      Fail(input + ": " + archive_error_string(a.get()));
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) Fail(input + ": " + archive_error_string(a.get()));
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* path = archive_entry_pathname(entry);
      const std::string member = path ? path : "";
      // The licence text and other files without an extension are no
      // signatures.
      if (LowerExtension(member).empty()) continue;
      ReadSignatures(input + ":" + member, LowerExtension(member), [&](char* buf, size_t size) {
        const la_ssize_t got = archive_read_data(a.get(), buf, size);
        if (got < 0) Fail(input + ":" + member + ": " + archive_error_string(a.get()));
        return static_cast<size_t>(got);
      });
    }
  }

  void Finish() {
    std::string& json = index.Buffer();
    json = "{\n  \"type\": {";
    TNameIndexTable table;
    const auto names = table.CurrentNames();
    for (uint32_t t = 0; t < 256; ++t) {
      auto it = names->Ftype.find(t);
      if (it == names->Ftype.end()) continue;
      json.append(t ? ", " : "");
      json.push_back('"');
      AppendHex(json, t << 24, 8);
      json.append("\": ");
      AppendJsonString(json, it->second);
    }
    // No analysts: detection names end with the imported family.
    json.append("},\n  \"analysts\": {\"00000000\": \"\"},\n  \"family\": {\n    \"00000000\": \"Gen\"");
    for (uint32_t word = 1; word <= families.Size(); ++word) {
      json.append(",\n    \"");
      AppendHex(json, word, 8);
      json.append("\": ");
      AppendJsonString(json, families.Name(word));
      index.MaybeFlush();
    }
    json.append("\n  }\n}\n");
    std::string version;
    for (const auto& v : versions) version += (version.empty() ? "" : ", ") + v;
    const std::string info = "Kelvo Sweeper (imported signatures)\n" + version + "\n" + UtcNow() + "\n";
    main_info.Buffer() = info;
    addon_info.Buffer() = info;
    for (PendingFile* f : {&md5, &smd5, &whitelist, &mask, &index, &main_info, &addon_info}) f->Commit();
  }
};

SignatureImporter::SignatureImporter(const fs::path& out_dir) {
  fs::create_directories(out_dir / "main");
  fs::create_directories(out_dir / "addon");
  impl_ = std::make_unique<Impl>(out_dir);
  impl_->on_message = &on_message;
}

SignatureImporter::~SignatureImporter() = default;

void SignatureImporter::CollectIgnoreLists(const fs::path& file) {
  const std::string ext = LowerExtension(file.filename().string());
  const bool container = ext == "cvd" || ext == "cld" || ext == "cud";
  if (!container && ext != "ign" && ext != "ign2") return;
  impl_->collecting = true;
  struct Done {
    Impl* impl;
    ~Done() { impl->collecting = false; }
  } done{impl_.get()};
  try {
    if (container) impl_->ImportContainer(file, ext);
    else impl_->ImportLoose(file);
  } catch (const std::runtime_error&) {
    // Said by the import pass, which reads the file again.
  }
}

size_t SignatureImporter::Withdrawn() const { return impl_->withdrawn.size(); }

void SignatureImporter::ImportFile(const fs::path& file) {
  impl_->message_limit = message_limit;
  const std::string ext = LowerExtension(file.filename().string());
  if (ext == "cvd" || ext == "cld" || ext == "cud") impl_->ImportContainer(file, ext);
  else impl_->ImportLoose(file);
}

void SignatureImporter::Finish() { impl_->Finish(); }

const std::vector<ImportTally>& SignatureImporter::Tallies() const { return impl_->tallies; }
uint64_t SignatureImporter::Converted() const { return impl_->converted; }
size_t SignatureImporter::Families() const { return impl_->families.Size(); }

}  // namespace kv::producer
