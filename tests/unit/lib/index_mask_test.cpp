/*
 * Checks how three 32-bit words map onto the mask's fields and bytes, and how hex text is parsed
 * into them. Wrong lengths and wrong digits must raise different exception types.
 */
#include <gtest/gtest.h>

#include "lib/index_mask.h"
#include "lib/errors.h"

using namespace kv;

TEST(IndexMask, LayoutIsTwelvePackedBytes) {
  // The first word splits from its top byte down: 0x12, 0x34, then 0x5678. The third splits the
  // same way.
  TIndexMask m = MaskFromWords(0x12345678, 0x9ABCDEF0, 0x11223344);
  EXPECT_EQ(m.type_b, 0x12);
  EXPECT_EQ(m.analysts_b, 0x34);
  EXPECT_EQ(uint16_t{m.reserved_w0}, 0x5678);
  EXPECT_EQ(uint32_t{m.family}, 0x9ABCDEF0u);
  EXPECT_EQ(uint16_t{m.sindex_w}, 0x1122);
  EXPECT_EQ(m.platform_b, 0x33);
  EXPECT_EQ(m.detectID_b, 0x44);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&m);
  // The third word starts at byte 8 and is stored low byte first, so its last two hex digits come
  // first in memory.
  EXPECT_EQ(bytes[8], 0x44);  // detectID_b is byte 8 of the mask
  EXPECT_EQ(MaskToText(m), "123456789ABCDEF011223344");
}

TEST(IndexMask, ParseMaskByLength) {
  struct Case {
    const char* text;
    std::array<uint32_t, 3> words;
  } cases[] = {
      {"12000000", {0x12000000, 0, 0}},
      {"12010005000000AB", {0x12010005, 0xAB, 0}},
      {"12010005000000ab0003020F", {0x12010005, 0xAB, 0x0003020F}},
  };
  for (const auto& c : cases) {
    TIndexMask m = MaskFromWords(1, 2, 3);  // every word is written
    ParseMask(c.text, m);
    EXPECT_EQ(MaskWords(m), c.words) << c.text;
  }
}

TEST(IndexMask, WrongLengthNamesTheLength) {
  // None of these is 8, 16 or 24 long, and the empty text is refused as well.
  for (std::string text : {"123456789", "123456789012", "12345678901234567890123456789012", ""}) {
    TIndexMask m;
    try {
      ParseMask(text, m);
      FAIL() << "accepted " << text;
    } catch (const EDBError& e) {
      EXPECT_EQ(std::string(e.what()), "MaskLength incorrect (" + std::to_string(text.size()) + ")");
    }
  }
}

TEST(IndexMask, NonHexDigitsAreAConversionError) {
  // The lengths are accepted ones, so the digits are what fails. A blank or a minus sign must not
  // slip through as it would with strtoul.
  for (const char* text : {"1200000G", "12000000 0000001", "120000000000000Z", "-1000000"}) {
    TIndexMask m;
    EXPECT_THROW(ParseMask(text, m), EConvertError) << text;
  }
}
