/*
 * Checks two table loaders, one for lines of text and one for fixed-size binary records, through
 * in-memory streams. Each test builds an entry by hand, loads it and reads the table back. The
 * same object is then loaded again with damaged input, which shows that a failed load throws and
 * leaves the table empty instead of holding the earlier records.
 */
#include <gtest/gtest.h>

#include "engine/db/clsid_key_list.h"
#include "lib/errors.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;

TEST(ClsidItem, LinesOfFiftyThreeCharactersAreItems) {
  TClsidItem table(18);
  // 36 characters of CLSID, one separator and 16 hex digits make 53; the separator may be a space
  // or, as in the next line, a bar.
  const std::string a = "0002DF01-0000-0000-C000-000000000046 1200000000000007";
  const std::string b = "d27cdb6e-ae6d-11cf-96b8-444553540000|0200000000000001";
  const std::string dup = "0002df01-0000-0000-c000-000000000046 1300000000000001";
  TMemoryStream s(kvtest::Bytes(a + "\n" + b + "\nshort line\n" + dup + "\n" + a + " (too long)\n"));
  table.Load(s);
  EXPECT_EQ(table.Count(), 2);  // distinct CLSIDs; other lines ignored
  auto hit = table.Find("{0002df01-0000-0000-C000-000000000046}");
  ASSERT_TRUE(hit);
  EXPECT_EQ(uint32_t{hit->type_b}, 0x12u);  // the first of the duplicates
  EXPECT_EQ(uint32_t{hit->family}, 7u);
  EXPECT_EQ(hit->detectID_b, 18);
  EXPECT_TRUE(table.Find("{D27CDB6E-AE6D-11CF-96B8-444553540000}"));
  EXPECT_FALSE(table.Find("0002DF01-0000-0000-C000-000000000046"));  // without braces

  // One identifier that does not convert is tolerated; a second fails the entry.
  const std::string bad1 = "0002DF01-0000-0000-C000-000000000046 12000000000000XY";
  const std::string bad2 = "0002DF02-0000-0000-C000-000000000046 ZZ00000000000000";
  TMemoryStream one(kvtest::Bytes(bad1 + "\n" + b + "\n"));
  table.Load(one);
  EXPECT_EQ(table.Count(), 1);
  TMemoryStream two(kvtest::Bytes(bad1 + "\n" + bad2 + "\n"));
  EXPECT_THROW(table.Load(two), EKvError);
  EXPECT_EQ(table.Count(), 0);
}

TEST(KeyListItem, TwentyByteRecords) {
  TKeyListItem table(0);
  std::vector<uint8_t> bytes(40);
  // Byte i holds the value i, so the second record has to begin with 20.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  TMemoryStream s(bytes);
  table.Load(s);
  ASSERT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Items()[1][0], 20);
  bytes.push_back(0);
  TMemoryStream odd(bytes);
  try {
    table.Load(odd);
    ADD_FAILURE() << "a length that is not a multiple of 20 must fail";
  } catch (const EDBError& e) {
    EXPECT_STREQ(e.what(), "BaseRecordSize incorrect");
  }
  EXPECT_EQ(table.Count(), 0);
}
