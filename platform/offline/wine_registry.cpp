/*
 * Parses a Wine registry text file into keys held in memory, changes them there and writes the
 * text back, keeping the original text of values that were not set anew. Node numbers are indexes
 * into keys_, so they outlast its growth; a deleted key is only marked, and its number is not used
 * again. order_ keeps the sequence of blocks for Serialize. Lookups go through Walk and Resolve,
 * which call each other to follow links inside the file. Commit serializes once, then parses the
 * written copy and compares its text before the old file is replaced.
 */
#include "platform/offline/wine_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/str_utils.h"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "WINE REGISTRY Version 2";
constexpr std::string_view kRelativeTo = ";; All keys relative to ";
constexpr int kMaxLinkHops = 16;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character IsHex accepts. Setting bit 0x20 turns capitals into small letters: 'B' becomes
// 'b', which gives 11.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Decodes one UTF-8 sequence at `s[pos]` (a byte >= 0x80). A byte that
// starts no valid sequence stands for itself, as older files wrote Latin-1.
char32_t DecodeUtf8(std::string_view s, size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len && pos + len <= s.size()) {
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> len);
    bool ok = true;
    for (int i = 1; i < len && ok; ++i) {
      const auto c = static_cast<unsigned char>(s[pos + i]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past 0x10FFFF are refused. Then only the first
    // byte is used up, and the bytes after it are decoded afresh by the next calls.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
      pos += len;
      return cp;
    }
  }
  ++pos;
  return b;
}

// Reads an escaped string from `s[pos]` up to the unescaped `end`; `pos`
// ends after it. False when the string does not end.
bool Unescape(std::string_view s, size_t& pos, char end, std::u16string& out) {
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == end) {
      ++pos;
      return true;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const char32_t cp = DecodeUtf8(s, pos);
      // Beyond 16 bits a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // gives D83D and DE00.
      if (cp > 0xFFFF) {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
      continue;
    }
    ++pos;
    if (c != '\\') {
      out += static_cast<char16_t>(c);
      continue;
    }
    if (pos >= s.size()) return false;
    const char e = s[pos++];
    switch (e) {
      case 'a': out += u'\a'; break;
      case 'b': out += u'\b'; break;
      case 'e': out += u'\x1b'; break;
      case 'f': out += u'\f'; break;
      case 'n': out += u'\n'; break;
      case 'r': out += u'\r'; break;
      case 't': out += u'\t'; break;
      case 'v': out += u'\v'; break;
      case 'x': {
        // Without a hex digit after it, "\x" is just the letter x.
        if (pos >= s.size() || !IsHex(s[pos])) {
          out += u'x';
          break;
        }
        char16_t v = 0;
        // At most four digits belong to the escape; a fifth is ordinary text. Escape relies on
        // this when it pads.
        for (int i = 0; i < 4 && pos < s.size() && IsHex(s[pos]); ++i) v = static_cast<char16_t>(v * 16 + HexValue(s[pos++]));
        out += v;
        break;
      }
      default:
        // Octal takes up to three digits, the first already read: "\101" goes 1, 8, 65, the letter
        // A.
        if (e >= '0' && e <= '7') {
          char16_t v = static_cast<char16_t>(e - '0');
          for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
            v = static_cast<char16_t>(v * 8 + (s[pos++] - '0'));
          out += v;
        } else {
          // Any other escaped character stands for itself, which covers the backslash, quotes and
          // brackets.
          out += static_cast<char16_t>(static_cast<unsigned char>(e));
        }
    }
  }
  return false;
}

// The escaped form of `text` (without its quotes or brackets), as Wine
// writes it: code units above 127 as \x, control characters as C escapes
// or octal, the backslash and the two `special` characters escaped.
std::string Escape(std::u16string_view text, const char* special) {
  // Indexed by the control code: entry 9 is 't' for tab. A dot marks a code without a letter,
  // written in octal instead.
  static const char kEscapes[] = ".......abtnvfr.............e....";
  std::string out;
  char buf[16];
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const char16_t next = i + 1 < text.size() ? text[i + 1] : 0;
    if (c > 127) {
      // Padded to four digits when a hex digit follows, or the reader would take that digit into
      // the number: U+00E9 before "a" is written \x00e9a, as \xe9a would read back as the single
      // unit 0xE9A.
      std::snprintf(buf, sizeof buf, next < 128 && IsHex(static_cast<char>(next)) ? "\\x%04x" : "\\x%x", c);
      out += buf;
    } else if (c < 32) {
      if (kEscapes[c] != '.') {
        out += '\\';
        out += kEscapes[c];
      } else {
        // The same care for octal: code 1 before the digit 2 becomes \0012, since \12 would read
        // back as a line feed.
        std::snprintf(buf, sizeof buf, next >= '0' && next <= '7' ? "\\%03o" : "\\%o", c);
        out += buf;
      }
    } else {
      // `special` must hold two characters. Passing "\0\0" adds none to the backslash, because a
      // NUL is handled by the branch above.
      if (c == '\\' || c == special[0] || c == special[1]) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Joins bytes in little-endian pairs, 41 00 giving "A"; an odd last byte is left out.
std::u16string Utf16Data(const std::vector<uint8_t>& data) {
  std::u16string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) out += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  return out;
}

// The reverse of Utf16Data, plus a terminator: an empty string still gives two zero bytes.
std::vector<uint8_t> StringData(const std::u16string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);  // the terminating NUL the text form leaves out
  out.push_back(0);
  return out;
}

// One value line as Wine writes it (hex data wrapped after 76 columns).
std::string FormatValue(const RegValue& v) {
  std::string out = v.name.empty() ? "@=" : "\"" + Escape(Utf8ToUtf16(v.name), "\"\"") + "\"=";
  const auto type = static_cast<uint32_t>(v.type);
  char buf[32];
  const bool text_type = v.type == RegType::kString || v.type == RegType::kExpandString || v.type == RegType::kMultiString;
  // The quoted form is used only for whole code units ending in a NUL, because reading it back
  // adds exactly one. Other data, an unterminated string say, goes out as hex, which keeps every
  // byte.
  if (text_type && v.data.size() >= 2 && v.data.size() % 2 == 0 && v.data[v.data.size() - 1] == 0 &&
      v.data[v.data.size() - 2] == 0) {
    if (v.type != RegType::kString) {
      std::snprintf(buf, sizeof buf, "str(%x):", type);
      out += buf;
    }
    std::u16string text = Utf16Data(v.data);
    // Only one NUL goes. Further ones, such as the second at the end of a multi-string, stay in
    // the text as \0 and so survive the round trip.
    text.pop_back();
    return out + "\"" + Escape(text, "\"\"") + "\"";
  }
  // The bytes are little-endian, so 10 00 00 00 is written dword:00000010. A dword of another size
  // falls through to hex and keeps its length.
  if (v.type == RegType::kDword && v.data.size() == 4) {
    std::snprintf(buf, sizeof buf, "dword:%08x",
                  v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24);
    return out + buf;
  }
  if (v.type == RegType::kBinary) {
    out += "hex:";
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    out += buf;
  }
  // Counts the name and type prefix too. With the prefix "a"=hex: (8 columns) the first line
  // breaks after 23 bytes, at column 77; later lines start at 2 for their indent and hold 25
  // bytes.
  size_t column = out.size();
  for (size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
    out += buf;
    column += 2;
    if (i + 1 < v.data.size()) {
      out += ',';
      if (++column > 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// Reads hex bytes "01,02,\" from `s[pos]`; `more` says whether a trailing
// backslash continues them on the next line.
bool ParseHexBytes(std::string_view s, size_t pos, std::vector<uint8_t>& out, bool& more) {
  more = false;
  auto skip = [&] {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  };
  skip();
  while (pos < s.size()) {
    if (s[pos] == '\\') {
      ++pos;
      skip();
      more = true;
      // Nothing but blanks may follow the backslash.
      return pos == s.size();
    }
    if (!IsHex(s[pos])) return false;
    int v = HexValue(s[pos++]);
    // A byte may have one digit or two, so "1,02" gives 1 and 2. A third digit in a row is refused
    // below, where a comma, a backslash or the end must come next.
    if (pos < s.size() && IsHex(s[pos])) v = v * 16 + HexValue(s[pos++]);
    out.push_back(static_cast<uint8_t>(v));
    skip();
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      skip();
    } else if (pos < s.size() && s[pos] != '\\') {
      return false;
    }
  }
  return true;
}

// Reads one to `max_digits` digits and leaves `pos` on the first character not taken. With a limit
// of 8 the number fits 32 bits; a ninth digit is left over, and the caller's test of what follows
// then rejects the line.
bool ParseHexNumber(std::string_view s, size_t& pos, uint32_t& out, size_t max_digits) {
  const size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < max_digits && IsHex(s[pos])) out = out * 16 + HexValue(s[pos++]);
  return pos > start;
}

bool OnlySpace(std::string_view s, size_t pos) {
  for (; pos < s.size(); ++pos)
    if (s[pos] != ' ' && s[pos] != '\t') return false;
  return true;
}

std::string NowHeaderTime() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string NowMetaTime() {
  // FILETIME: 100-nanosecond steps since 1601-01-01.
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Shifts the epoch from 1970 back to 1601 by the 11644473600 seconds between them, in
  // microseconds, then multiplies by ten to get 100-nanosecond steps.
  const uint64_t ft = (static_cast<uint64_t>(since_1970) + 11644473600ULL * 1000000ULL) * 10ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "#time=%llx", static_cast<unsigned long long>(ft));
  return buf;
}

}  // namespace

// ---- reading ----

std::shared_ptr<WineRegistryFile> WineRegistryFile::Open(const fs::path& file, bool writable, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot open (" + std::strerror(errno ? errno : ENOENT) + ")";
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no read error; it gets through here and Load refuses it for its missing
  // header.
  if (in.bad()) {
    error = file.string() + ": cannot read";
    return nullptr;
  }
  return Parse(text.str(), file, writable, error);
}

std::shared_ptr<WineRegistryFile> WineRegistryFile::Parse(const std::string& text, fs::path file, bool writable,
                                                          std::string& error) {
  std::shared_ptr<WineRegistryFile> reg(new WineRegistryFile(std::move(file), writable));
  if (!reg->Load(text, error)) return nullptr;
  // Serialize can write only what was parsed, so a file with skipped lines opens for reading
  // alone, where Warning tells of them.
  if (writable && reg->skipped_lines_) {
    error = reg->file_.string() + ": " + reg->Warning() + "; not written, since that would drop them";
    return nullptr;
  }
  return reg;
}

// Goes through the text once, line by line, with three things carried over: whether the first key
// has been met, the key that values now belong to (`current`, 0 when there is none), and a hex
// value still waiting for more lines. A line that makes no sense is counted and skipped; only a
// wrong first line makes the load fail.
bool WineRegistryFile::Load(const std::string& text, std::string& error) {
  // The header must end its line, so "WINE REGISTRY Version 20" is refused.
  if (text.compare(0, kMagic.size(), kMagic) != 0 ||
      (text.size() > kMagic.size() && text[kMagic.size()] != '\n' && text[kMagic.size()] != '\r')) {
    error = file_.string() + ": not a Wine registry file (no \"" + std::string(kMagic) + "\" header)";
    return false;
  }
  // Slot 0 is never a key, which lets the number 0 mean "none".
  keys_.resize(2);  // [1]: the root
  Node current = 0;
  // Points into the current key's list. It stays valid because no key or value is added while it
  // is set.
  Val* open_hex = nullptr;  // a hex value whose data goes on
  size_t line_no = 0;
  bool in_preamble = true;
  auto skip_line = [&] {
    if (!skipped_lines_++) first_skipped_ = line_no;
  };
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + at, end - at);
    std::string_view line = raw;
    // Parsing ignores the carriage return, while `raw` keeps it for writing the line back.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t line_start = at;
    at = end + 1;
    ++line_no;

    if (open_hex) {
      if (line.empty() || std::string_view("[\"@#;").find(line[0]) != std::string_view::npos) {
        // The value was cut off before this line, which starts something
        // else: the value goes, the line is read as what it is.
        keys_[current].values.pop_back();
        skip_line();
        open_hex = nullptr;
      } else {
        // The continuation joins the value's original text, so an unchanged value is written back
        // with its old line breaks.
        open_hex->raw += "\n";
        open_hex->raw += raw;
        bool more = false;
        if (!ParseHexBytes(line, 0, open_hex->value.data, more)) {
          // The rest of a broken value: the whole value goes.
          keys_[current].values.pop_back();
          skip_line();
          more = false;
        }
        if (!more) open_hex = nullptr;
        continue;
      }
    }
    if (in_preamble) {
      if (line.empty() || line[0] != '[') {
        if (line_no > 1 && !line.empty() && line[0] != '#' && line[0] != ';') skip_line();  // a value before any key
        if (line.substr(0, kRelativeTo.size()) == kRelativeTo) {
          std::u16string rel;
          size_t pos = kRelativeTo.size();
          // No end character is expected here: the text runs to the end of the line, so the false
          // this returns is ignored and `rel` is used. Resolve needs the result to tell links into
          // this file.
          Unescape(line, pos, '\0', rel);
          relative_to_ = Utf16ToUtf8(rel);
        }
        continue;
      }
      // Everything before the first key is kept verbatim for Serialize.
      preamble_ = text.substr(0, line_start);
      in_preamble = false;
    }
    if (line.empty()) continue;

    if (line[0] == '[') {
      size_t pos = 1;
      std::u16string path;
      // Cleared first, so that values under a header that cannot be read are skipped and do not
      // land in the key before it.
      current = 0;
      if (!Unescape(line, pos, ']', path)) {
        skip_line();
        continue;
      }
      Node node = Root();
      // Lets the code below tell a key made by this header from one that existed already.
      const size_t known = keys_.size();
      size_t start = 0;
      // Runs one step past the end to take the last part. Missing parents are made on the way:
      // "A\\B" in a new file makes A as node 2 and B as node 3. Links are not followed, since a
      // header names the key itself.
      for (size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == u'\\') {
          if (i > start) {
            const std::u16string part = path.substr(start, i - start);
            const Node child = Child(node, Utf16ToUtf8(part));
            node = child ? child : AddChild(node, part);
          }
          start = i + 1;
        }
      if (node == Root()) {  // "[]": Wine keeps no values on a file's root
        skip_line();
        continue;
      }
      // Taken only after the AddChild calls, which can move the elements of keys_.
      Key& k = keys_[node];
      // A key with a second block keeps the header and place of its first, and the values of both
      // are merged.
      if (!k.listed) {
        k.listed = true;
        k.header = std::string(raw);
        if (node < known) {
          // A key first met as the parent of an earlier block: its own
          // block goes where it was read.
          if (auto it = std::find(order_.begin(), order_.end(), node); it != order_.end()) order_.erase(it);
          order_.push_back(node);
        }
      }
      current = node;
      continue;
    }
    if (line[0] == '#' || line[0] == ';') {
      if (!current) continue;  // metadata of a key that could not be read
      keys_[current].meta.emplace_back(raw);
      // Compared without the carriage return. Only a key with this mark is followed by Resolve.
      if (line == "#link") keys_[current].link = true;
      continue;
    }
    if (!current || (line[0] != '"' && line[0] != '@')) {
      skip_line();
      continue;
    }
    // A value: its name, then "=" and its data.
    Val val;
    // Skips the opening quote, or the "@" of the default value, whose name stays empty.
    size_t pos = 1;
    std::u16string name;
    if (line[0] == '"' && !Unescape(line, pos, '"', name)) {
      skip_line();
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') {
      skip_line();
      continue;
    }
    ++pos;
    val.value.name = Utf16ToUtf8(name);
    val.raw = std::string(raw);
    bool ok = false;
    bool more = false;
    const std::string_view data = line.substr(pos);
    uint32_t type = 0;
    if (!data.empty() && data[0] == '"') {
      std::u16string s;
      size_t p = pos + 1;
      ok = Unescape(line, p, '"', s) && OnlySpace(line, p);
      val.value.type = RegType::kString;
      val.value.data = StringData(s);
    } else if (data.substr(0, 4) == "str(") {
      size_t p = pos + 4;
      std::u16string s;
      // The comma expression steps over the `):"` only once it has matched, so `p` is at the first
      // character of the string when Unescape starts.
      ok = ParseHexNumber(line, p, type, 8) && line.substr(p, 3) == "):\"" && (p += 3, Unescape(line, p, '"', s)) &&
           OnlySpace(line, p);
      val.value.type = static_cast<RegType>(type);
      val.value.data = StringData(s);
    } else if (data.substr(0, 6) == "dword:") {
      size_t p = pos + 6;
      uint32_t v = 0;
      ok = ParseHexNumber(line, p, v, 8) && OnlySpace(line, p);
      val.value.type = RegType::kDword;
      // Stored in little-endian order, as FormatValue expects: dword:00000010 becomes 10 00 00 00.
      val.value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
    } else if (data.substr(0, 4) == "hex:") {
      val.value.type = RegType::kBinary;
      ok = ParseHexBytes(line, pos + 4, val.value.data, more);
    } else if (data.substr(0, 4) == "hex(") {
      size_t p = pos + 4;
      ok = ParseHexNumber(line, p, type, 8) && line.substr(p, 2) == "):" &&
           ParseHexBytes(line, p + 2, val.value.data, more);
      // The number is kept as the type even when it has no name here, and FormatValue writes it
      // back the same way.
      val.value.type = static_cast<RegType>(type);
    }
    if (!ok) {
      skip_line();
      continue;
    }
    auto& values = keys_[current].values;
    Val* slot = nullptr;
    for (auto& v : values)
      if (SameTextAscii(v.value.name, val.value.name)) slot = &v;  // a repeated name: the last one counts
    // The later value takes the earlier one's place in the list, with its own spelling of the
    // name.
    if (slot) {
      *slot = std::move(val);
    } else {
      values.push_back(std::move(val));
      slot = &values.back();
    }
    if (more) {
      // Continuation lines are read into the value last in the list.
      if (slot != &values.back()) std::swap(*slot, values.back());
      open_hex = &values.back();
    }
  }
  // A file without keys is all preamble, as one made by CreateEmpty is.
  if (in_preamble) preamble_ = text;
  if (open_hex) {
    keys_[current].values.pop_back();  // data cut off at the end of the file
    skip_line();
  }
  return true;
}

std::string WineRegistryFile::Warning() const {
  if (!skipped_lines_) return "";
  return std::to_string(skipped_lines_) + " line(s) could not be read and were skipped (the first is line " +
         std::to_string(first_skipped_) + ")";
}

// Children are filed under their lower-case ASCII names, so "Software" and "SOFTWARE" are one key,
// while letters beyond ASCII must match exactly.
WineRegistryFile::Node WineRegistryFile::Child(Node parent, const std::string& name) const {
  const auto& children = keys_[parent].children;
  auto it = children.find(LowerAscii(name));
  return it == children.end() ? 0 : it->second;
}

// The caller must have found no such child first: emplace would keep the old entry and leave the
// new key unreachable by name. Growing keys_ also invalidates any Key reference held across the
// call.
WineRegistryFile::Node WineRegistryFile::AddChild(Node parent, std::u16string name) {
  Key k;
  k.utf8 = Utf16ToUtf8(name);
  k.name = std::move(name);
  k.parent = parent;
  const Node node = keys_.size();
  keys_[parent].children.emplace(LowerAscii(k.utf8), node);
  keys_.push_back(std::move(k));
  order_.push_back(node);
  return node;
}

// A link's target when it lies in this file; the key itself otherwise.
WineRegistryFile::Node WineRegistryFile::Resolve(Node node, int hops) const {
  if (!node || !keys_[node].link || relative_to_.empty()) return node;
  // Counts links nested in one another's targets; links met one after another along a path do not
  // add up.
  if (hops >= kMaxLinkHops) return 0;  // a chain of links that does not end
  for (const auto& v : keys_[node].values) {
    if (!SameTextAscii(v.value.name, "SymbolicLinkValue")) continue;
    std::string target = Utf16ToUtf8(Utf16Data(v.value.data));
    while (!target.empty() && target.back() == '\0') target.pop_back();
    const std::string prefix = "\\" + relative_to_ + "\\";
    // With relative_to_ "REGISTRY\Machine", a target "\Registry\Machine\Software\X" passes in any
    // ASCII case, and "Software\X" is then looked up from the root. A target outside the file
    // leaves the link key itself as the answer.
    if (target.size() <= prefix.size() || !SameTextAscii(std::string_view(target).substr(0, prefix.size()), prefix))
      return node;
    // A target that does not exist gives 0, so a dangling link looks like a missing key.
    return Walk(SplitRegistryPath(target.substr(prefix.size())), Root(), hops + 1);
  }
  return node;
}

WineRegistryFile::Node WineRegistryFile::Walk(const std::vector<std::string>& parts, Node from, int hops) const {
  Node node = Resolve(from, hops);
  for (const auto& part : parts) {
    // The last part is resolved as well, so finding a link gives its target and not the link.
    node = node ? Resolve(Child(node, part), hops) : 0;
    if (!node) return 0;
  }
  return node;
}

WineRegistryFile::Node WineRegistryFile::Find(const std::string& path, Node from) const {
  // A number kept from before DeleteKey is refused here. An empty path gives `from` itself, after
  // following its link.
  if (from >= keys_.size() || (from && keys_[from].deleted)) return 0;
  return Walk(SplitRegistryPath(path), from ? from : Root(), 0);
}

std::vector<std::string> WineRegistryFile::SubKeyNames(Node node) const {
  std::vector<std::string> out;
  if (!node || node >= keys_.size()) return out;
  // Gives the names as spelt in the file, not the lower-case ones used for lookup. A link is
  // listed under its own name.
  for (const auto& [lower, child] : keys_[node].children) out.push_back(keys_[child].utf8);
  return out;
}

std::vector<std::string> WineRegistryFile::ValueNames(Node node) const {
  std::vector<std::string> out;
  if (!node || node >= keys_.size()) return out;
  for (const auto& v : keys_[node].values) out.push_back(v.value.name);
  return out;
}

std::optional<RegValue> WineRegistryFile::Value(Node node, const std::string& name) const {
  if (!node || node >= keys_.size()) return std::nullopt;
  for (const auto& v : keys_[node].values)
    if (SameTextAscii(v.value.name, name)) return v.value;
  return std::nullopt;
}

// ---- writing ----

void WineRegistryFile::Touch(Node node) {
  Key& k = keys_[node];
  k.changed = true;
  bool has_time = false;
  for (auto& m : k.meta)
    if (m.rfind("#time=", 0) == 0) {
      m = NowMetaTime();
      has_time = true;
    }
  if (!has_time) k.meta.insert(k.meta.begin(), NowMetaTime());
}

WineRegistryFile::Node WineRegistryFile::CreateKey(const std::string& path) {
  if (!writable_) return 0;
  Node node = Root();
  for (const auto& part : SplitRegistryPath(path)) {
    // Followed before the child is looked up, so that a new key goes under a link's target. A link
    // that leads nowhere ends the call with 0.
    node = Resolve(node);
    if (!node) return 0;
    Node next = Child(node, part);
    if (!next) {
      // AddChild makes no block of its own accord when subkeys follow; Touch gives every new key
      // metadata, and with it a block.
      next = AddChild(node, Utf8ToUtf16(part));
      Touch(next);
      Changed();
    }
    node = next;
  }
  return Resolve(node);
}

bool WineRegistryFile::SetValue(Node node, const RegValue& value) {
  if (!writable_ || !node || node >= keys_.size() || keys_[node].deleted) return false;
  auto& values = keys_[node].values;
  // The empty raw text makes Serialize format the value anew.
  Val v{value, ""};
  bool replaced = false;
  for (auto& old : values)
    if (SameTextAscii(old.value.name, value.name)) {
      v.value.name = old.value.name;  // the name keeps its case, as Windows does
      old = std::move(v);
      replaced = true;
      break;
    }
  if (!replaced) values.push_back(std::move(v));
  Touch(node);
  Changed();
  return true;
}

bool WineRegistryFile::DeleteValue(Node node, const std::string& name) {
  if (!writable_ || !node || node >= keys_.size() || keys_[node].deleted) return false;
  auto& values = keys_[node].values;
  for (auto it = values.begin(); it != values.end(); ++it)
    if (SameTextAscii(it->value.name, name)) {
      values.erase(it);
      Touch(node);
      Changed();
      return true;
    }
  return false;
}

bool WineRegistryFile::DeleteKey(Node node) {
  // Refuses both 0 and the root in one comparison.
  if (!writable_ || node <= Root() || node >= keys_.size() || keys_[node].deleted) return false;
  // Marks the whole subtree, so that numbers still held for keys below are refused by later writes
  // too. The entries stay in keys_ and order_, where Serialize passes over them.
  std::vector<Node> stack = {node};
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    keys_[n].deleted = true;
    for (const auto& [lower, child] : keys_[n].children) stack.push_back(child);
    keys_[n].children.clear();
  }
  const Node parent = keys_[node].parent;
  // Must go before the test for remaining children below, which would otherwise still count this
  // key.
  keys_[parent].children.erase(LowerAscii(keys_[node].utf8));
  if (parent != Root() && keys_[parent].children.empty()) Touch(parent);  // now a leaf: it needs a block
  Changed();
  return true;
}

std::u16string WineRegistryFile::FullName(Node node) const {
  std::u16string out;
  // Climbs from the key to the root, putting each parent in front: "B", then "A\B". The root adds
  // nothing.
  for (Node n = node; n && n != Root(); n = keys_[n].parent) out = keys_[n].name + (out.empty() ? u"" : u"\\" + out);
  return out;
}

// A key has a block when it had one, holds values or metadata, or holds
// no other key (a key with only subkeys exists through them).
bool WineRegistryFile::Written(Node node) const {
  const Key& k = keys_[node];
  if (k.deleted || node == Root()) return false;
  return k.listed || !k.values.empty() || !k.meta.empty() || k.children.empty();
}

std::string WineRegistryFile::Serialize() const {
  std::string out = preamble_;
  bool first = true;
  for (const Node node : order_) {
    if (!Written(node)) continue;
    const Key& k = keys_[node];
    // The blank line goes between blocks only; the one before the first block comes with the
    // preamble.
    if (!first) out += '\n';
    first = false;
    // An untouched key keeps its old header and time. A changed or new one gets its full path
    // escaped and the current time.
    if (!k.header.empty() && !k.changed) {
      out += k.header;
    } else {
      out += "[" + Escape(FullName(node), "[]") + "] " + NowHeaderTime();
    }
    out += '\n';
    for (const auto& m : k.meta) out += m + "\n";
    for (const auto& v : k.values) out += (v.raw.empty() ? FormatValue(v.value) : v.raw) + "\n";
  }
  return out;
}

Result WineRegistryFile::Commit(const fs::path& to) {
  if (!writable_) return Result::Fail(file_.string() + ": opened for reading only");
  const fs::path target = to.empty() ? file_ : to;
  // Serialized once and reused, since changed keys take the current time and a second call could
  // give a different text.
  const std::string text = Serialize();
  return ReplaceFileChecked(
      target,
      [&](const fs::path& tmp) {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return out.flush() ? Result::Ok() : Result::Fail(tmp.string() + ": cannot write");
      },
      [&](const fs::path& tmp) {
        // Read back what reached the disk: it must parse whole and say
        // exactly what was meant to be written.
        std::string error;
        auto back = Open(tmp, false, error);
        if (!back) return Result::Fail(error);
        if (back->skipped_lines_) return Result::Fail(back->Warning());
        // The reread keys are unchanged, so each gives back its header as read; any difference
        // therefore comes from the file or its parsing.
        if (back->Serialize() != text) return Result::Fail("its text differs from what was written");
        return Result::Ok();
      });
}

Result WineRegistryFile::CreateEmpty(const fs::path& file, const std::string& relative_to) {
  const std::string text = std::string(kMagic) + "\n" + std::string(kRelativeTo) +
                           Escape(Utf8ToUtf16(relative_to), "\0\0") + "\n\n#arch=win64\n\n";
  std::string error;
  // Parsed like any other file, so a new one goes through the same checks and the same Commit. A
  // file already at that place is replaced.
  auto reg = Parse(text, file, true, error);
  if (!reg) return Result::Fail(error);
  return reg->Commit();
}

bool WineServerRunning(const fs::path& prefix) {
  struct stat st {};
  if (::stat(prefix.c_str(), &st) != 0) return false;
  // The server of a prefix keeps its socket and lock in a folder named
  // after the prefix's device and inode, under /tmp/.wine-<uid>, or, when
  // it runs as root, under a random /tmp folder whose name it leaves in the
  // prefix's "wineserver" file. It holds a write lock on "lock" while it
  // runs.
  char server[64];
  // Both numbers are in hex without padding: device 2049 and inode 255 give "server-801-ff".
  std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::vector<fs::path> folders = {fs::path("/tmp") / (".wine-" + std::to_string(::getuid()))};
  std::ifstream named(prefix / "wineserver");
  std::string name;
  // Only a plain name is taken, so the folder looked in lies directly under /tmp.
  if (named && std::getline(named, name) && !name.empty() && name.find('/') == std::string::npos && name != "." &&
      name != "..")
    folders.push_back(fs::path("/tmp") / name);
  for (const auto& folder : folders) {
    const int fd = ::open((folder / server / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Zeroed start and length cover the whole file.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK takes no lock: it asks whether a write lock could be had, and sets the type to
    // F_UNLCK when nothing stands in the way.
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

}  // namespace kv::platform
