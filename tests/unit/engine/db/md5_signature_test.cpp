/*
 * Tests the MD5 record table and its two lookups. QuickSearch halves over a table sorted in
 * descending order and compares 15 digest bytes and the size, whereas Search also finds records in
 * an unsorted table, compares all 16 bytes and can hash a stream when the digest passed in is
 * still zero. The tests load or assign small tables that bring out these differences, and the last
 * one reloads a table while other threads search it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/db/md5_signature.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;
using kvtest::Rec;
using kvtest::RecOf;

namespace {

// A stream that counts how often it is read from the start, to show whether
// a search hashed it.
class CountingStream final : public TStream {
 public:
  explicit CountingStream(std::string data) : inner_(kvtest::Bytes(data)) {}
  int64_t Size() const override { return inner_.Size(); }
  int64_t Position() const override { return inner_.Position(); }
  void Seek(int64_t p) override { inner_.Seek(p); }
  size_t Read(void* b, size_t n) override {
    ++reads;
    return inner_.Read(b, n);
  }
  int reads = 0;

 private:
  TMemoryStream inner_;
};

void LoadEntry(TMD5Signature& table, std::vector<uint8_t> bytes) {
  TMemoryStream s(std::move(bytes));
  table.Load(s);
}

}  // namespace

TEST(MD5Signature, EntryLengthNotAMultipleOf32LoadsWholeRecords) {
  TMD5Signature table(15);
  // 95 bytes are two records of 32 and 31 bytes over; the rest is dropped without an error, while
  // Size still reports all 95.
  std::vector<uint8_t> bytes(95, 0x11);
  LoadEntry(table, bytes);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Size(), 95);
}

TEST(MD5Signature, LoadStampsTheTablesDetectionKind) {
  TMD5Signature table(15);
  auto rec = Rec("00112233445566778899AABBCCDDEEFF", 100, "12000000000000010000FF63");
  LoadEntry(table, producer::SerializeRecords({rec}));
  auto hit = table.QuickSearch(100, rec.md5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->mask.detectID_b, 15);
  EXPECT_EQ(hit->mask.platform_b, 0xFF);  // other fields stay as stored
  EXPECT_EQ(uint32_t{hit->mask.family}, 1u);
}

TEST(MD5Signature, SizeZeroFindsNothing) {
  TMD5Signature table(15);
  auto rec = Rec("00112233445566778899AABBCCDDEEFF", 0, "12000000");
  // The table does hold a record of size 0 with this very digest, so it is the size alone that
  // rules out a hit.
  table.Assign({rec});
  TMD5Digest d = rec.md5;
  EXPECT_FALSE(table.QuickSearch(0, d));
  EXPECT_FALSE(table.Search(0, d, nullptr));
}

TEST(MD5Signature, SixteenthDigestByteTakesNoPartInOrderOrQuickSearch) {
  auto a = Rec("00112233445566778899AABBCCDDEE00", 10, "12000000");
  auto b = Rec("00112233445566778899AABBCCDDEEFF", 10, "12000000");
  // The digests differ only in their last byte, 00 against FF, which Compare leaves out.
  EXPECT_EQ(TMD5Signature::Compare(a.md5, b.md5, 10, 10), 0);
  TMD5Signature table(15);
  table.Assign({a});
  EXPECT_TRUE(table.QuickSearch(10, b.md5));       // matched on 15 bytes and size
  TMD5Digest d = b.md5;
  EXPECT_FALSE(table.Search(10, d, nullptr));      // the full compare does not match
  EXPECT_FALSE(TMD5Signature::IsEqual(a, 10, d, nullptr));
}

TEST(MD5Signature, CompareUsesSignedSizes) {
  TMD5Digest d{};
  EXPECT_EQ(TMD5Signature::Compare(d, d, -1, 1), -1);
  EXPECT_EQ(TMD5Signature::Compare(d, d, 2, 1), 1);
  TMD5Digest hi{};
  // Index 14 is the last byte that counts. Read as signed, 0x80 would be negative and give -1; the
  // result 1 also shows that the digest decides before the size, as 0 is below 100.
  hi[14] = 0x80;
  EXPECT_EQ(TMD5Signature::Compare(hi, d, 0, 100), 1);  // digest bytes compare unsigned
}

TEST(MD5Signature, SearchHashesOnlyWhenSomeRecordHasTheSize) {
  TMD5Signature table(15);
  // The sizes are 5 and 12, so a stream of 3 bytes can be ruled out without reading it.
  table.Assign({RecOf("hello", "12000000"), RecOf("another file", "12000000")});

  CountingStream other("xyz");
  TMD5Digest d{};
  EXPECT_FALSE(table.Search(3, d, &other));
  EXPECT_EQ(other.reads, 0);
  EXPECT_TRUE(IsZeroDigest(d));  // left all zero

  CountingStream same_size("HELLO");
  EXPECT_FALSE(table.Search(5, d, &same_size));
  EXPECT_GT(same_size.reads, 0);
  EXPECT_EQ(d, MD5OfString("HELLO"));  // the digest is left for later lookups

  CountingStream hello("hello");
  TMD5Digest d2{};
  auto hit = table.Search(5, d2, &hello);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->md5, MD5OfString("hello"));
}

TEST(MD5Signature, SearchWithZeroDigestAndNoStreamComparesTheZeroDigest) {
  TMD5Signature table(15);
  auto zero = Rec("00000000000000000000000000000000", 7, "12000000");
  table.Assign({zero, RecOf("1234567", "13000000")});
  // With a stream this zero digest would mean not yet computed; without one it is compared as it
  // stands and finds the stored zero record.
  TMD5Digest d{};
  auto hit = table.Search(7, d, nullptr);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->mask.type_b, 0x12);
}

TEST(MD5Signature, AscendingTableMissesInQuickSearchButNotInSearch) {
  std::vector<TMD5Rec> recs;
  for (int i = 0; i < 64; ++i) recs.push_back(RecOf("content " + std::to_string(i), "12000000"));
  // SortForEngine gives descending order; reversing it sends the halving to the wrong side for
  // some of the 64 records.
  producer::SortForEngine(recs);
  std::reverse(recs.begin(), recs.end());  // ascending: not the engine's order
  TMD5Signature table(15);
  table.Assign(recs);
  int quick_missed = 0;
  for (int i = 0; i < 64; ++i) {
    std::string c = "content " + std::to_string(i);
    TMD5Digest d = MD5OfString(c);
    if (!table.QuickSearch(static_cast<int32_t>(c.size()), d)) ++quick_missed;
    TMD5Digest zero{};
    TMemoryStream s(kvtest::Bytes(c));
    EXPECT_TRUE(table.Search(static_cast<int32_t>(c.size()), zero, &s)) << c;
  }
  EXPECT_GT(quick_missed, 0);
}

TEST(MD5Signature, SearchFindsTheFirstMatchingRecordInTableOrder) {
  // Three records with the same key; only the later two match all 16 bytes.
  auto a = Rec("00112233445566778899AABBCCDDEE01", 10, "01000000");
  auto b = Rec("00112233445566778899AABBCCDDEE02", 10, "02000000");
  auto c = Rec("00112233445566778899AABBCCDDEE02", 10, "03000000");
  auto before = Rec("FF112233445566778899AABBCCDDEE02", 10, "04000000");
  auto after = Rec("00000000445566778899AABBCCDDEE02", 10, "05000000");
  for (bool sorted : {true, false}) {
    // The outer two records share their last byte with b and c but not the key. In both orders a
    // comes first among the equal keys and must be passed over for its last byte, so b with type 2
    // is the answer and not c.
    std::vector<TMD5Rec> recs = sorted ? std::vector<TMD5Rec>{before, a, b, c, after}
                                       : std::vector<TMD5Rec>{after, a, b, c, before};
    TMD5Signature table(15);
    table.Assign(recs);
    TMD5Digest d = b.md5;
    auto hit = table.Search(10, d, nullptr);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->mask.type_b, 2) << (sorted ? "sorted" : "unsorted");
  }
}

TEST(MD5Signature, QuickSearchFollowsTheHalvingSequence) {
  // Five records that compare equal: halving over 0..4 looks at index 2 first.
  std::vector<TMD5Rec> recs;
  for (int i = 0; i < 5; ++i)
    recs.push_back(Rec("00112233445566778899AABBCCDDEE0" + std::to_string(i), 10,
                       "0" + std::to_string(i + 1) + "000000"));
  TMD5Signature table(15);
  table.Assign(recs);
  // The middle of 0..4 is 2, and the record there has type 3, because the types start at 1.
  auto hit = table.QuickSearch(10, recs[0].md5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->mask.type_b, 3);
}

TEST(MD5Signature, HitsAreCopiesSoStampingDoesNotLeak) {
  TMD5Signature table(15);
  auto rec = RecOf("payload", "12000000");
  table.Assign({rec});
  auto hit = table.QuickSearch(7, rec.md5);
  ASSERT_TRUE(hit);
  hit->mask.platform_b = 3;
  EXPECT_EQ(table.QuickSearch(7, rec.md5)->mask.platform_b, 0);
}

TEST(MD5Signature, ReloadWhileSearchingNeverShowsAHalfLoadedTable) {
  // Every generation holds the probe record plus a varying number of others:
  // a reader must find the probe in every snapshot it sees.
  auto probe = RecOf("probe", "12000000");
  TMD5Signature table(15);
  table.Assign({probe});
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        TMD5Digest d{};
        TMemoryStream s(kvtest::Bytes("probe"));
        if (!table.Search(5, d, &s) || !table.QuickSearch(5, probe.md5)) ++misses;
        ++lookups;
      }
    });
  // Generation gen has 10 * gen + 1 records, so the table grows from 1 to 1991 while it is
  // searched.
  for (int gen = 0; gen < 200; ++gen) {
    std::vector<TMD5Rec> recs = {probe};
    for (int i = 0; i < gen * 10; ++i) recs.push_back(RecOf(std::to_string(gen) + ":" + std::to_string(i), "13000000"));
    // The lambda sorts recs in place before they are serialized, as QuickSearch needs the engine's
    // order to find the probe.
    auto entry = producer::SerializeRecords([&] { producer::SortForEngine(recs); return recs; }());
    TMemoryStream s(std::move(entry));
    table.Load(s);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
  // Without this, a run in which no reader got a turn would pass on zero misses.
  EXPECT_GT(lookups.load(), 0);
}
