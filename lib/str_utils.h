// Small text operations (TStrUtils) and the UTF-8/UTF-16 conversions used at
// the engine's C interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class TStrUtils {
 public:
  // Clears `list` and adds the pieces of `s` between occurrences of `delim`,
  // trimmed (blanks and control characters) when asked; empty pieces are not added.
  static void ExplodeSTR(char delim, std::string_view s, std::vector<std::string>& list,
                         bool trim_strings);
  // The value of exactly two characters from "0123456789ABCDEF" (upper case
  // only); 0 for anything else.
  static uint8_t HexToByte(std::string_view s) noexcept;
};

// ASCII case mapping: only A-Z and a-z change; every other byte (UTF-8
// sequences included) stays as it is.
constexpr char UpperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string UpperAscii(std::string s);
std::string LowerAscii(std::string s);
// Unicode lower case of UTF-8 text, letter by letter (the simple mapping,
// as Windows lower-cases names); bytes that are not valid UTF-8 stay as
// they are.
std::string LowerText(std::string_view text);
// A Windows path made lexically normal as Windows makes it before any file
// system sees it: '/' read as '\', empty and "." parts dropped, ".." taking
// the part before it away and stopping at the root ("C:\..\..\x" is
// "C:\x"). The root is "X:\" or "\\" (a share's server and name count as
// parts); no trailing delimiter but the root's.
std::string NormalWindowsPath(std::string_view path);
// Equal but for the case of ASCII letters.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept;
// Without leading and trailing characters of code 32 or below.
std::string_view Trim(std::string_view s);

// The extension of a path's last part with its dot, upper-cased (ASCII):
// "C:\\a\\b.exe" gives ".EXE"; "" when that part has no dot.
std::string UpperFileExtension(std::string_view path);

// Splits a text into lines the way a string list takes a text: a line ends at
// CR LF, LF or CR; a line break at the very end does not start another line.
std::vector<std::string> SplitLines(std::string_view text);

// Strict hexadecimal parse of 1 to 8 digits (either case) into 32 bits;
// false for an empty text, a longer one or any other character.
[[nodiscard]] bool ParseHex32(std::string_view text, uint32_t& out) noexcept;

// A decimal number (optional sign) that fits in 32 bits; nullopt for anything
// else, an empty text included.
std::optional<int32_t> ParseDecimal32(std::string_view text) noexcept;

// UTF-16 (possibly unpaired surrogates) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The length of the valid UTF-8 sequence at text[i] (1 to 4) with its code
// point in `cp`; 0 when the byte there does not start one.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& cp) noexcept;

// File names are bytes on Linux and need not be valid UTF-8. They cross the
// UTF-16 interface losslessly: each byte that is not part of a valid UTF-8
// sequence travels as the lone low surrogate U+DC80..U+DCFF and turns back
// into that byte on the way out. Every name that can exist can thus be
// passed in, opened and reported.
std::u16string PathToUtf16(std::string_view path);
std::string Utf16ToPath(std::u16string_view text);
// Length of a NUL-terminated UTF-16 text.
size_t Utf16Length(const char16_t* text) noexcept;

// A name as every text output writes it (the console, the scan log):
// printable UTF-8 passes as it is (backslashes too, so Windows paths read
// as they are written); LF becomes "\n", CR "\r", TAB "\t", other control
// characters and bytes that are not valid UTF-8 "\xHH", and C1 control
// characters (U+0080..U+009F, which terminals obey too) "\u00HH". One name
// is one line, and nothing in it reaches a terminal as a command. The text
// is for reading; JSON output is the exact form.
std::string TextEscape(std::string_view bytes);

}  // namespace kv
