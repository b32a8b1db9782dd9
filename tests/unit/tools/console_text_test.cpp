// kvscan's output of names: escaped for the terminal, exact in JSON.
#include "tools/kvscan/console_text.h"

#include <gtest/gtest.h>

namespace {

// A byte that is not valid UTF-8 turns into \xFF form, while a well-formed character such as C3 A4
// passes unchanged. The C1 literal is split because \x9B2 would read as one hex escape, and the
// NUL case gives its length 5 since the text would otherwise end at the NUL.
TEST(ConsoleText, TextEscapeKeepsOneNameOnOneHarmlessLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/name.com", "plain/name.com"},
      {"new\nline", "new\\nline"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"esc\x1B[31mred", "esc\\x1B[31mred"},
      {"C:\\Users\\back\\slash", "C:\\Users\\back\\slash"},  // backslashes read as written
      {"bad\xFF", "bad\\xFF"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x9B" "2J", "c1\\u009B2J"},  // CSI as one character
      {"\xC3\xA4rger \xE2\x82\xAC", "\xC3\xA4rger \xE2\x82\xAC"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvscan::TextEscape(c.in), c.out) << c.out;
}

// Invalid bytes map to a lone surrogate, 0xDC00 plus the byte.
TEST(ConsoleText, JsonQuoteIsExact) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a.com", R"("a.com")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"new\nline\x1B", R"("new\nline\u001b")"},
      {"bad\xFF.com", R"("bad\udcff.com")"},
      {"\xC3", R"("\udcc3")"},
      {"\xC3\xA4", "\"\xC3\xA4\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kvscan::JsonQuote(c.in), c.out) << c.out;
}

}  // namespace
