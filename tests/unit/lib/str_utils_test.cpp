/*
 * Checks the text helpers, mostly with tables of inputs and expected results: splitting, hex
 * pairs, lower case and UTF-8/UTF-16 conversion. The conversions come in two kinds. The text pair
 * replaces bad input with U+FFFD and so loses it, while the path pair keeps each bad byte
 * recoverable.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/support/test_util.h"
#include "lib/str_utils.h"

using namespace kv;

// Empty pieces are dropped with or without trimming. The list starts with a stale entry to show
// that old contents are cleared.
TEST(StrUtils, ExplodeSTR) {
  struct Case {
    std::string s;
    bool trim;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,,c", false, {"a", "b", "c"}},
      {" a , b ,", true, {"a", "b"}},
      {" a , b ,", false, {" a ", " b "}},
      {"", false, {}},
      {",,,", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list = {"stale"};
    TStrUtils::ExplodeSTR(',', c.s, list, c.trim);
    EXPECT_EQ(list, c.want) << "'" << c.s << "'";
  }
}

// Needs exactly two upper-case digits. Bad input returns 0, which a caller can't tell from a valid
// "00".
TEST(StrUtils, HexToByte) {
  struct Case {
    const char* s;
    uint8_t want;
  } cases[] = {{"00", 0}, {"7F", 127}, {"FF", 255}, {"A0", 160}, {"ff", 0},
               {"F", 0},  {"FFF", 0}, {"G1", 0},   {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(TStrUtils::HexToByte(c.s), c.want) << c.s;
}

// A line end closes a line and does not open another, so "\n" is one empty line and "" is none.
TEST(StrUtils, SplitLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc", {"a", "b", "c"}},    {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\rb", {"a", "b"}},            {"a\n\nb\n", {"a", "", "b"}},
      {"", {}},                        {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.want);
}

TEST(StrUtils, Utf16RoundTripAndBadInput) {
  std::string text = "C:\\Users\\J\xC3\xB6rg\\\xF0\x9F\x98\x80.exe";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // The literal is split because "\xFFa" would be read as one hex escape.
  EXPECT_EQ(Utf8ToUtf16("\xFF" "a"), u"\uFFFD" u"a");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

namespace {

using kv::PathToUtf16;
using kv::Utf16ToPath;

// An invalid byte b becomes 0xDC00 + b, so 0xFF travels as 0xDCFF and can be turned back. Checking
// both directions keeps the mapping reversible.
TEST(PathEncoding, InvalidBytesTravelAsLoneLowSurrogates) {
  struct Case {
    std::string bytes;
    std::u16string utf16;
  } cases[] = {
      {"plain.com", u"plain.com"},
      {"bad\xFF.com", u"bad\xDCFF.com"},
      {"\xC3\xA4rger", u"\u00E4rger"},                 // valid UTF-8 stays a character
      {"\xC3", u"\xDCC3"},                             // a cut sequence
      {"\xED\xB3\xBF", u"\xDCED\xDCB3\xDCBF"},         // an encoded surrogate is not UTF-8
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                   // an overlong form
      {"\xF0\x9F\x98\x80", u"\U0001F600"},             // outside the BMP: a pair
      {"\x80\x80", u"\xDC80\xDC80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathToUtf16(c.bytes), c.utf16) << c.bytes;
    EXPECT_EQ(Utf16ToPath(c.utf16), c.bytes) << c.bytes;
  }
  // Other lone surrogates are not bytes: they become U+FFFD, as in text.
  EXPECT_EQ(Utf16ToPath(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // 0xDC7F lies just below the range in use: bytes under 0x80 are valid ASCII and never need
  // escaping.
  EXPECT_EQ(Utf16ToPath(std::u16string(1, char16_t(0xDC7F))), "\xEF\xBF\xBD");
}

TEST(PathEncoding, EveryByteStringSurvivesTheRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes(rng() % 40, '\0');
    // About half the bytes come from 0x80 to 0xBF, the UTF-8 continuation range, so stray and
    // misplaced sequences are frequent. The fixed seed makes a failure repeatable.
    for (auto& b : bytes) b = static_cast<char>(rng() % 2 ? rng() % 256 : 0x80 + rng() % 0x40);
    ASSERT_EQ(Utf16ToPath(PathToUtf16(bytes)), bytes);
  }
}

}  // namespace

TEST(StrUtils, LowerTextIsUnicodeAndLeavesInvalidBytes) {
  EXPECT_EQ(kv::LowerText("C:\\TOOLS\\\xc3\x84\xc3\x96\xc3\x9c \xc3\x80\xc3\x89 \xd0\x94\xd0\x9e\xd0\x9c \xce\xa3 Stra\xc3\x9f" "e"),
            "c:\\tools\\\xc3\xa4\xc3\xb6\xc3\xbc \xc3\xa0\xc3\xa9 \xd0\xb4\xd0\xbe\xd0\xbc \xcf\x83 stra\xc3\x9f" "e");
  // An invalid byte does not stop the conversion: the "B" after it is still lowered.
  EXPECT_EQ(kv::LowerText("A\xff" "B\xc3"), "a\xff" "b\xc3");  // not UTF-8: kept byte for byte
  EXPECT_EQ(kv::LowerText(""), "");
}
