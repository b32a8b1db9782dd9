/*
 * Converts text between UTF-8, UTF-16 and plain bytes, and splits, trims, parses and re-cases it.
 * DecodeUtf8 is the gate for UTF-8 input: ToUtf16, LowerText and TextEscape step through their
 * text by the length it returns and treat 0 as one bad byte. The public UTF-16 conversions share
 * two templates and differ just in the callback for units or bytes that do not convert. The
 * functions keep no state between calls, apart from the locale handle that the non-Windows
 * LowerCodePoint creates once.
 */
#include "lib/str_utils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <charconv>
#include <cstdio>

namespace kv {
namespace {

// Picks the sequence length by range and spreads the bits six to a trailing byte: U+20AC gives E2
// 82 AC. It does not check `cp`, so callers must keep surrogates and values above 0x10FFFF away.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The result views the caller's bytes, so it lives no longer than they do.
std::string_view Trim(std::string_view s) {
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // and would pass for blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

void TStrUtils::ExplodeSTR(char delim, std::string_view s, std::vector<std::string>& list,
                           bool trim_strings) {
  // The list is emptied before `s` is read, so `s` must not view a string held in it.
  list.clear();
  size_t start = 0;
  // `start` ends at size + 1 after the last piece, which stops the loop. "a;;b" split at ';' gives
  // "a" and "b".
  while (start <= s.size()) {
    size_t end = s.find(delim, start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = s.substr(start, end - start);
    if (trim_strings) piece = Trim(piece);
    // Tested after trimming, so a piece of blanks alone is dropped too when trimming is on.
    if (!piece.empty()) list.emplace_back(piece);
    start = end + 1;
  }
}

uint8_t TStrUtils::HexToByte(std::string_view s) noexcept {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // 0 is also the value of "00", so a caller cannot tell bad input from a real zero.
  if (s.size() != 2) return 0;
  int hi = value(s[0]), lo = value(s[1]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
    lines.emplace_back(text.substr(i, j - i));
    // CR LF counts as one break, so "a\r\n\r\nb" gives "a", "" and "b". The bound check keeps a CR
    // in last place from reading past the end.
    if (j < text.size()) j += (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1;
    i = j;
  }
  return lines;
}

bool ParseHex32(std::string_view text, uint32_t& out) noexcept {
  // Eight digits fill 32 bits exactly, so the shift below cannot lose any. "1F" goes 1, then 1 *
  // 16 + 15 = 31.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  // Written on success alone; a failed parse leaves the caller's value as it was.
  out = v;
  return true;
}

std::string UpperAscii(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

std::string UpperFileExtension(std::string_view path) {
  // Separators are searched along with the dot, so a dot in a folder name is not taken: "a.b\c"
  // stops at the backslash and gives "".
  const size_t cut = path.find_last_of("\\/:.");
  if (cut == std::string_view::npos || path[cut] != '.') return {};
  return UpperAscii(std::string(path.substr(cut)));
}

std::optional<int32_t> ParseDecimal32(std::string_view text) noexcept {
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped here.
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Parsing in 64 bits lets the range be tested afterwards: "2147483648" parses but is refused. `p
  // != e` refuses trailing characters, as in "12x".
  if (b == e || ec != std::errc() || p != e || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// `i` must be below text.size(). When the result is 0, `cp` may be untouched or half built, so
// callers must not use it.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& cp) noexcept {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n;
  if (b < 0x80) { cp = b; return 1; }
  if ((b & 0xE0) == 0xC0) { cp = b & 0x1Fu; n = 2; }
  else if ((b & 0xF0) == 0xE0) { cp = b & 0x0Fu; n = 3; }
  else if ((b & 0xF8) == 0xF0) { cp = b & 0x07u; n = 4; }
  else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3Fu);
  }
  // Smallest code point for each length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong; surrogates and values past 0x10FFFF are refused as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    // The 20 bits left after the subtraction are halved over two units: U+1F600 leaves 0xF600,
    // giving D83D and DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes `lone(unit, out)`'s doing.
template <class Lone>
std::string FromUtf16(std::u16string_view text, Lone lone) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate counts as paired only if a low one follows within the text; D83D DE00 joins
    // to U+1F600. Any other surrogate goes to `lone`.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      lone(static_cast<char16_t>(c), out);
      continue;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// UTF-8 to UTF-16; a byte outside valid UTF-8 becomes `invalid(byte)`.
template <class Invalid>
std::u16string ToUtf16(std::string_view text, Invalid invalid) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += invalid(static_cast<unsigned char>(text[i]));
      // Just one byte is skipped, so valid text right after a broken sequence survives: E2 82 41
      // gives two invalid units and then "A".
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += n;
  }
  return out;
}

}  // namespace

namespace {

#ifdef _WIN32
// The system's own case mapping, as it compares file names.
uint32_t LowerCodePoint(uint32_t cp) {
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[4];
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1) return static_cast<uint16_t>(out[0]);
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00)
    return 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) + (static_cast<uint32_t>(out[1]) - 0xDC00);
  // Reached when the mapping fails or gives an unexpected length; the character then keeps its
  // case.
  return cp;
}
#else
uint32_t LowerCodePoint(uint32_t cp) {
  // The C.UTF-8 locale holds the full Unicode case tables, whatever locale
  // the process runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // If the system lacks this locale, the code point comes back unchanged, so letters outside ASCII
  // keep their case.
  return utf8 ? static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
}
#endif

}  // namespace

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (cp < 0x80) {
      out += LowerAscii(text[i]);
    } else {
      // The mapped letter is encoded afresh, because its UTF-8 length may differ from the
      // original's.
      AppendUtf8(out, LowerCodePoint(cp));
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  return FromUtf16(text, [](char16_t, std::string& out) { AppendUtf8(out, 0xFFFD); });
}

std::u16string Utf8ToUtf16(std::string_view text) {
  return ToUtf16(text, [](unsigned char) { return u'\uFFFD'; });
}

std::u16string PathToUtf16(std::string_view path) {
  // A byte that fails to decode is 0x80 or above, so it lands in DC80..DCFF. DecodeUtf8 refuses
  // encoded surrogates, so valid text cannot produce such a lone unit and the way back is
  // unambiguous.
  return ToUtf16(path, [](unsigned char b) { return static_cast<char16_t>(0xDC00 + b); });
}

std::string Utf16ToPath(std::u16string_view text) {
  return FromUtf16(text, [](char16_t unit, std::string& out) {
    // Other lone surrogates stand for no byte and become U+FFFD, so a name holding one does not
    // survive the trip.
    if (unit >= 0xDC80 && unit <= 0xDCFF) out += static_cast<char>(unit - 0xDC00);
    else AppendUtf8(out, 0xFFFD);
  });
}

size_t Utf16Length(const char16_t* text) noexcept {
  size_t n = 0;
  // A null pointer counts as an empty text.
  if (text)
    while (text[n]) ++n;
  return n;
}

std::string TextEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto hex = [&out](const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
  };
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    const size_t n = DecodeUtf8(bytes, i, cp);
    if (n == 0) {
      hex("\\x%02X", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) hex("\\x%02X", cp);
        else if (cp >= 0x80 && cp <= 0x9F) hex("\\u%04X", cp);
        else out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace kv
