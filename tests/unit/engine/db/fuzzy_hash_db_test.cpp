/*
 * Tests the fuzzy hash tables from the text entry up to the database. Lines are sorted into a
 * section, a general or an icon list by their first field; Find then takes the first match of one
 * list and writes that record's mask into the query passed in. Thresholds wrap at 256, which shows
 * both in loading and in the level added to them.
 */
#include <gtest/gtest.h>

#include "engine/db/database.h"
#include "engine/db/fuzzy_hash_db.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;

namespace {

void Load(TFuzzyHashDB& db, const std::string& text) {
  TMemoryStream s(kvtest::Bytes(text));
  db.Load(s);
}

TFuzzyHash Query(uint32_t block, const std::string& h1, const std::string& h2) {
  TFuzzyHash q;
  q.block = block;
  q.hash1 = h1;
  q.hash2 = h2;
  return q;
}

}  // namespace

TEST(FuzzyHashDB, EntryLines) {
  TFuzzyHashDB db(0);
  // Numbers are handled leniently where identifiers are not: a threshold of 300 keeps its low
  // byte, 300 - 256 = 44, while x becomes 100 and block zz becomes 0.
  Load(db,
       "1:48:ABCD:EFGHIJ:80:12000000\n"         // section signature, threshold 80
       " 0 : 96 : ABCDEFG : XYZW : x : 13000000 \n"  // general; a bad threshold gives 100
       "1:48:ABC:EFGHIJ:80:12000000\n"          // first part of 3 characters: ignored
       "1:48:ABCD:EFGHIJ:80\n"                  // five fields: ignored
       "3:48:ABCD:EFGHIJ:80:12000000\n"         // kind 3: ignored
       "2:zz:ABCDDDDD:EFGH:300:14000000\n"      // icon; block 0, threshold 300 -> 44
       "0:96:ABCD::80:12000000\n");             // an empty field: not six fields
  ASSERT_EQ(db.Section().Count(), 1);
  EXPECT_EQ(db.Section().GetItem(0).score, 80);
  EXPECT_EQ(db.Section().GetItem(0).block, 48u);
  ASSERT_EQ(db.General().Count(), 1);
  EXPECT_EQ(db.General().GetItem(0).score, 100);
  EXPECT_EQ(db.General().GetItem(0).mask.type_b, 0x13);
  ASSERT_EQ(db.Icon().Count(), 1);
  EXPECT_EQ(db.Icon().GetItem(0).block, 0u);
  EXPECT_EQ(db.Icon().GetItem(0).score, 44);
  EXPECT_EQ(db.Icon().GetItem(0).hash1, "ABCDDD");  // stored sequence-eliminated
  EXPECT_EQ(db.Count(), 7);                          // every line counts
}

TEST(FuzzyHashDB, OneMalformedIdentifierIsToleratedTwoFailTheEntry) {
  TFuzzyHashDB db(0);
  Load(db, "0:3:ABCD:EFGH:50:12000000\n0:3:ABCD:EFGH:50:1200000Z\n0:3:ABCD:EFGH:50:13000000\n");
  EXPECT_EQ(db.General().Count(), 2);
  // An identifier of three digits fails just as one with a wrong character does, so this load
  // meets two bad lines.
  EXPECT_THROW(Load(db, "0:3:ABCD:EFGH:50:120\n0:3:ABCD:EFGH:50:1200000Z\n"), std::exception);
  EXPECT_EQ(db.General().Count(), 0);  // a failed load leaves the table empty
}

TEST(FuzzyHashDB, FindTakesTheFirstMatchInListOrder) {
  TFuzzyHashSignature list;
  TIndexMask m1, m2, m3;
  m1.family = 1;
  m2.family = 2;
  m3.family = 3;
  list.Add(48, "ABCDEF", "QQQQRRRR", 100, m1);    // needs an identical second part
  list.Add(48, "ABCDEF", "ABCDEFGH", 60, m2);
  list.Add(48, "ABCDEF", "ABCDEFGH", 10, m3);
  // WXYZ shares nothing with the first parts, so only the second part can match. Both later
  // records would accept it, the third even more readily at 10; family 2 shows that the place in
  // the list decides, not the lower threshold.
  auto q = Query(48, "WXYZ", "ABCDEFGX");
  ASSERT_TRUE(list.Find(q));
  EXPECT_EQ(uint32_t{q.mask.family}, 2u);
  auto other = Query(96, "WXYZ", "ABCDEFGH");
  EXPECT_FALSE(list.Find(other));
  auto none = Query(0, "WXYZ", "ABCDEFGH");
  EXPECT_FALSE(list.Find(none));
}

TEST(FuzzyHashDB, ThresholdEdges) {
  TFuzzyHashSignature list;
  TIndexMask zero, high;
  zero.family = 7;
  high.family = 8;
  list.Add(48, "ABCDEF", "ABCDEFGH", 255, high);  // above 100: never matches
  // Blocks 48 and 12 are too far apart to compare, which scores 0, and 0 reaches a threshold of 0.
  list.Add(12, "ABCDEF", "ABCDEFGH", 0, zero);    // threshold 0
  auto same = Query(48, "ABCDEF", "ABCDEFGH");
  ASSERT_TRUE(list.Find(same));
  EXPECT_EQ(uint32_t{same.mask.family}, 7u);  // matched through the different block size
  auto short_query = Query(12, "AB", "ABCDEFGH");
  EXPECT_FALSE(list.Find(short_query));  // same block, comparison -1 < 0
}

TEST(FuzzyHashDB, LevelAddsToThresholdsAndWraps) {
  TFuzzyHashDB db(0);
  Load(db, "0:48:ABCDEF:ABCDEFGH:90:12000000\n");
  // 90 + 10 = 100 leaves room only for an identical hash.
  db.SetFuzzyLevel(10);
  EXPECT_EQ(db.General().GetItem(0).score, 100);
  auto near = Query(48, "ABCDEF", "ABCDEFGX");  // scores below 100
  EXPECT_FALSE(db.General().Find(near));
  auto exact = Query(48, "ABCDEF", "ABCDEFGH");
  EXPECT_TRUE(db.General().Find(exact));
  db.SetFuzzyLevel(200);
  EXPECT_EQ(db.General().GetItem(0).score, 34);  // 90 + 200 wraps
  // A new load keeps the level in force.
  Load(db, "0:48:ABCDEF:ABCDEFGH:90:12000000\n");
  EXPECT_EQ(db.General().GetItem(0).score, 34);
  // The level is added to the threshold as loaded and not to the last result, so 0 brings back 90.
  db.SetFuzzyLevel(0);
  EXPECT_EQ(db.General().GetItem(0).score, 90);
}

TEST(FuzzyHashDB, ArchiveEntriesFeedBothTables) {
  kvtest::TempDir dir;
  // The entry is called fuzzy in both archives, but the main one feeds SFH and the add-on one FH,
  // so the bad add-on archive later empties FH alone.
  kvtest::WriteArchive(dir / "dbmain.kvb", {kvtest::TextEntry("fuzzy", "0:48:ABCD:EFGH:80:12000000\n")});
  kvtest::WriteArchive(dir / "dbaddon.kvb",
                       {kvtest::TextEntry("fuzzy", "1:48:ABCD:EFGH:80:12000000\n2:48:ABCD:EFGH:80:12000000\n")});
  TkvbDB db;
  db.Load(dir.path());
  EXPECT_EQ(db.SFH->General().Count(), 1);
  EXPECT_EQ(db.FH->Section().Count(), 1);
  EXPECT_EQ(db.FH->Icon().Count(), 1);
  // Two malformed lines fail the add-on archive: it is deleted, FH emptied.
  kvtest::WriteArchive(dir / "dbaddon.kvb", {kvtest::TextEntry("fuzzy", "0:3:ABCD:EFGH:5:X\n0:3:ABCD:EFGH:5:Y\n")});
  db.Load(dir.path());
  EXPECT_EQ(db.FH->Section().Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "dbaddon.kvb"));
  EXPECT_EQ(db.SFH->General().Count(), 1);
}
