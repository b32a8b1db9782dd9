/*
 * Tests how TkvbDB fills its tables from the main and add-on archives, and what is left of tables,
 * names and files when a load fails. Many tests build an archive in a temporary folder, load it,
 * replace it and load again into the same object, then probe the tables by content. Others hand
 * LoadArchive a byte source directly, which lets them fail a chosen read. The text tests need no
 * database: they check the tolerance for malformed lines and the splitting of a stream into lines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <atomic>

#include "engine/db/database.h"
#include "engine/db/scrambled_zip.h"
#include "engine/db/text_entry.h"
#include "lib/file_utils.h"
#include "lib/errors.h"
#include "lib/md5.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;
using kvtest::Md5Entry;
using kvtest::RecOf;
using kvtest::TextEntry;
namespace fs = std::filesystem;

namespace {

// Asks for content the way its record is keyed, by length and MD5, so a test can name a record by
// a plain string. It goes through QuickSearch, which depends on the table's order.
bool Has(const TMD5Signature& t, const std::string& content) {
  return t.QuickSearch(static_cast<int32_t>(content.size()), MD5OfString(content)).has_value();
}

const char* kIndex = R"({"type": {"12000000": "Trojan"}, "analysts": {"00000000": ".x"},
                          "family": {"00000001": "Fam"}})";

}  // namespace

// The digest has 32 hex digits, but the leading zero byte takes one of the 32 places, so the last
// digit is dropped.
TEST(ArchiveKey, IsNulThenThirtyOneHexDigitsOfThePhraseDigest) {
  auto key = ArchiveKey("KvSw-26");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key[0], 0);
  std::string hex = MD5ToString(MD5OfString("KvSw-26"));
  EXPECT_EQ(std::string(key.begin() + 1, key.end()), hex.substr(0, 31));
}

// Each record's text names its archive, so a table filled from the wrong one shows up. The same
// entry name leads to different tables: "whitelst" fills SWL from the main archive and WL from the
// add-on one.
TEST(Database, LoadsBothArchivesIntoTheirTables) {
  kvtest::TempDir dir;
  kvtest::WriteArchive(dir / "dbmain.kvb",
                       {Md5Entry("md5", {RecOf("main md5", "12000000")}),
                        Md5Entry("smd5", {RecOf("main section", "12000000")}),
                        Md5Entry("whitelst", {RecOf("main white", "00000000")}),
                        TextEntry("info", "App\n1.2.3\n2026-12-01\n")});
  kvtest::WriteArchive(dir / "dbaddon.kvb",
                       {Md5Entry("md5", {RecOf("addon md5", "12000000")}),
                        Md5Entry("smd5", {RecOf("addon section", "12000000")}),
                        Md5Entry("whitelst", {RecOf("addon white", "00000000")}),
                        Md5Entry("rico", {RecOf("icon", "12000000")}),
                        Md5Entry("naco", {RecOf("name", "12000000")}),
                        TextEntry("index", kIndex),
                        TextEntry("info", "App\n4.5.6\n2026-12-02")});
  TkvbDB db;
  db.Load(dir.path());
  EXPECT_TRUE(Has(*db.MD, "main md5"));
  EXPECT_TRUE(Has(*db.SMD, "main section"));
  EXPECT_TRUE(Has(*db.SWL, "main white"));
  EXPECT_TRUE(Has(*db.AMD, "addon md5"));
  EXPECT_TRUE(Has(*db.ASMD, "addon section"));
  EXPECT_TRUE(Has(*db.WL, "addon white"));
  EXPECT_TRUE(Has(*db.RICO, "icon"));
  EXPECT_TRUE(Has(*db.NACO, "name"));
  EXPECT_FALSE(Has(*db.MD, "addon md5"));
  EXPECT_EQ(db.INI->InitType(), 1);
  EXPECT_EQ(db.MainBaseInfo().Version(), "1.2.3");
  EXPECT_EQ(db.MainBaseInfo().BuildTime(), "2026-12-01");
  EXPECT_EQ(db.AddonBaseInfo().App(), "App");
  EXPECT_EQ(db.AddonBaseInfo().Version(), "4.5.6");
  EXPECT_EQ(db.GetLatestDbVersion(), 0.0);
  // Detection kinds stamped per table.
  auto hit = db.RICO->QuickSearch(4, MD5OfString("icon"));
  ASSERT_TRUE(hit);
  // The rico and naco records were stored with the same mask, so the differing kinds, 6 and 5, can
  // only come from the table that loaded them.
  EXPECT_EQ(hit->mask.detectID_b, 6);
  EXPECT_EQ(db.NACO->QuickSearch(4, MD5OfString("name"))->mask.detectID_b, 5);
  EXPECT_EQ(db.SMD->QuickSearch(12, MD5OfString("main section"))->mask.detectID_b, 1);
  EXPECT_EQ(db.SWL->QuickSearch(10, MD5OfString("main white"))->mask.detectID_b, 0);
}

TEST(Database, FolderWithOrWithoutTrailingDelimiterLoadsTheSameFiles) {
  kvtest::TempDir dir;
  for (std::string suffix : {"", "/"}) {
    kvtest::WriteArchive(dir / "dbmain.kvb", {Md5Entry("md5", {RecOf("x", "12000000")})});
    TkvbDB db;
    db.Load(dir.path().string() + suffix);
    EXPECT_TRUE(Has(*db.MD, "x")) << "suffix '" << suffix << "'";
  }
}

// An entry absent from an archive leaves its table alone, while one that is present replaces the
// table's records. Info is taken only with exactly three lines: the two-line and the four-line
// text both leave version v1 and date d1 in force.
TEST(Database, MissingEntriesKeepTheirTablesAndInfoNeedsThreeLines) {
  kvtest::TempDir dir;
  kvtest::WriteArchive(dir / "dbmain.kvb",
                       {Md5Entry("md5", {RecOf("first", "12000000")}),
                        Md5Entry("whitelst", {RecOf("white", "00000000")}),
                        TextEntry("info", "A\nv1\nd1")});
  TkvbDB db;
  db.Load(dir.path());
  ASSERT_TRUE(Has(*db.SWL, "white"));
  // The second archive has a new "md5" but no "whitelst"; its info has 2 lines, then 4.
  for (const char* info : {"A\nv2", "A\nv2\nd2\nextra"}) {
    kvtest::WriteArchive(dir / "dbmain.kvb",
                         {Md5Entry("md5", {RecOf("second", "12000000")}), TextEntry("info", info)});
    db.Load(dir.path());
    EXPECT_FALSE(Has(*db.MD, "first"));
    EXPECT_TRUE(Has(*db.MD, "second"));
    EXPECT_TRUE(Has(*db.SWL, "white"));
    EXPECT_EQ(db.MainBaseInfo().Version(), "v1");
    EXPECT_EQ(db.MainBaseInfo().BuildTime(), "d1");
  }
}

// Every case starts from a good load, so empty tables afterwards mean that records were removed,
// not that they never arrived. Bad content in the add-on archive costs that file and its own
// tables; the main archive and its records stay.
TEST(Database, BrokenArchiveIsDeletedAndOnlyItsTablesAreEmptied) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write_addon;
  } cases[] = {
      {"not a zip", [](const fs::path& f) { kvtest::WriteFile(f, "this is not a zip archive at all"); }},
      {"empty file", [](const fs::path& f) { kvtest::WriteFile(f, ""); }},
      {"wrong pass phrase",
       [](const fs::path& f) { kvtest::WriteArchive(f, {Md5Entry("md5", {})}, "other"); }},
      {"truncated",
       [](const fs::path& f) {
         std::vector<TMD5Rec> recs;
         for (int i = 0; i < 100; ++i) recs.push_back(RecOf(std::to_string(i), "12000000"));
         auto zip = producer::BuildZip({Md5Entry("md5", recs)});
         // A zip keeps its directory at the end, so halving the bytes cuts it off along with part
         // of the records.
         zip.resize(zip.size() / 2);
         auto key = ArchiveKey("KvSw-26");
         // Scrambled with the right key after the cut, so the load fails on the zip's structure
         // and not on the key.
         XorWithRepeatingKey(zip, key);
         kvtest::WriteFile(f, std::string(zip.begin(), zip.end()));
       }},
      {"garbled entry data",
       [](const fs::path& f) {
         auto zip = producer::BuildZip({Md5Entry("md5", {RecOf("a", "12000000"), RecOf("b", "12000000")})});
         // Flip a byte inside the stored records: the CRC no longer matches.
         auto digest = MD5OfString("a");
         // The digest is found byte for byte only because the entry is stored uncompressed, and
         // only before the archive is scrambled. If it were missing, ASSERT_NE would leave just
         // this lambda, not the test.
         auto pos = std::search(zip.begin(), zip.end(), digest.begin(), digest.end());
         ASSERT_NE(pos, zip.end());
         *pos ^= 0x55;
         XorWithRepeatingKey(zip, ArchiveKey("KvSw-26"));
         kvtest::WriteFile(f, std::string(zip.begin(), zip.end()));
       }},
      {"bad index",
       [](const fs::path& f) {
         // The md5 entry here is good, yet its record must not survive: the unclosed brace in the
         // index rejects the archive as a whole.
         kvtest::WriteArchive(f, {Md5Entry("md5", {RecOf("addon", "12000000")}), TextEntry("index", "{")});
       }},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    kvtest::WriteArchive(dir / "dbmain.kvb", {Md5Entry("md5", {RecOf("main", "12000000")})});
    kvtest::WriteArchive(dir / "dbaddon.kvb", {Md5Entry("md5", {RecOf("old addon", "12000000")}),
                                               Md5Entry("rico", {RecOf("icon", "12000000")}),
                                               TextEntry("index", kIndex)});
    TkvbDB db;
    db.Load(dir.path());
    ASSERT_TRUE(Has(*db.AMD, "old addon")) << c.what;
    ASSERT_EQ(db.INI->InitType(), 1);

    c.write_addon(dir / "dbaddon.kvb");
    db.Load(dir.path());
    EXPECT_FALSE(fs::exists(dir / "dbaddon.kvb")) << c.what;
    EXPECT_EQ(db.AMD->Count(), 0) << c.what;
    EXPECT_EQ(db.RICO->Count(), 0) << c.what;
    EXPECT_TRUE(Has(*db.MD, "main")) << c.what;  // the other archive is untouched
    EXPECT_TRUE(fs::exists(dir / "dbmain.kvb")) << c.what;
    // The name table was reset at the start of the load and is not cleared.
    EXPECT_EQ(db.INI->InitType(), 0) << c.what;
  }
}

TEST(Database, AnIndexEntryTheQuickReadingDoesNotTakeIsReadAgainWhole) {
  // Past the first block of the entry, a name with an escape: the entry is
  // extracted again from the start and read by the JSON reader, whether the
  // archive stores or compresses it.
  std::string index = R"({"type": {"12000000": "Trojan"}, "analysts": {"00000000": ""}, "family": {)";
  for (int w = 1; w <= 50000; ++w) {
    char pair[64];
    // Keys are eight hex digits while names use decimal: 4097 becomes the key 00001001 with the
    // name Family4097. The comma goes before each pair but the first, which keeps the JSON valid.
    std::snprintf(pair, sizeof pair, "%s\"%08X\": \"Family%d\"", w > 1 ? ",\n" : "\n", w, w);
    index += pair;
  }
  // In a raw string the backslash stays, so the JSON text holds the six characters of the escape,
  // and the JSON reader turns them into an exclamation mark. As the last pair it is met only after
  // all the plain ones.
  index += R"(, "FFFFFFFF": "Tail\u0021"}})";
  // Pairs for five-digit numbers take 27 characters, and there are 40001 of them, so they alone
  // give 1080027 characters against the 1048576 required.
  ASSERT_GT(index.size(), size_t{1} << 20);
  for (bool compress : {true, false}) {
    kvtest::TempDir dir;
    kvtest::WriteArchive(dir / "dbaddon.kvb", {Md5Entry("md5", {RecOf("addon", "12000000")}),
                                               {"index", kvtest::Bytes(index), compress}});
    TkvbDB db;
    db.Load(dir.path());
    ASSERT_EQ(db.ArchiveStatus(ArchiveKind::Addon).state, ArchiveLoadStatus::kLoaded)
        << db.ArchiveStatus(ArchiveKind::Addon).message;
    TIndexMask mask;
    ParseMask("12000000", mask);
    mask.detectID_b = 15;
    for (uint32_t w : {1u, 4097u, 50000u}) {
      mask.family = w;
      EXPECT_EQ(db.IndexMaskToName(mask), "Trojan.U.Family" + std::to_string(w)) << compress;
    }
    mask.family = 0xFFFFFFFF;
    EXPECT_EQ(db.IndexMaskToName(mask), "Trojan.U.Tail!") << compress;
  }
}

TEST(Database, NamesStayInForceWhileTheArchivesReload) {
  // A scan beside a reload composes its names from the set in force until
  // the add-on archive's names replace it; after the load the rules are as
  // before: a missing add-on archive leaves the built-in names.
  kvtest::TempDir dir;
  kvtest::WriteArchive(dir / "dbaddon.kvb", {Md5Entry("md5", {RecOf("addon", "12000000")}),
                                             TextEntry("index", kIndex)});
  TkvbDB db;
  db.Load(dir.path());
  ASSERT_EQ(db.INI->InitType(), 1);
  // Another thread watches the names while the archives load again and again:
  // never the built-in ones.
  kvtest::WriteArchive(dir / "dbmain.kvb", {Md5Entry("md5", {RecOf("main", "12000000")})});
  std::atomic<bool> stop{false};
  std::atomic<int> other{0};
  std::thread watcher([&] {
    while (!stop)
      if (db.INI->InitType() != 1) ++other;
  });
  for (int i = 0; i < 20; ++i) db.Load(dir.path());
  // The flag has to be set before the join, as the watcher ends on nothing else; a std::thread
  // destroyed while still joinable would terminate the program.
  stop = true;
  watcher.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(db.INI->InitType(), 1);
  // Names survive a reload but not the loss of the archive: with the file gone the built-in set,
  // type 0, returns.
  fs::remove(dir / "dbaddon.kvb");
  db.Load(dir.path());
  EXPECT_EQ(db.INI->InitType(), 0);
}

TEST(Database, MissingFolderLeavesTablesEmpty) {
  kvtest::TempDir dir;
  TkvbDB db;
  db.Load(dir / "nothing here");
  EXPECT_EQ(db.MD->Count(), 0);
  EXPECT_EQ(db.MainBaseInfo().Version(), "");
}

TEST(Database, PassPhraseIsASetting) {
  kvtest::TempDir dir;
  kvtest::WriteArchive(dir / "dbmain.kvb", {Md5Entry("md5", {RecOf("x", "12000000")})}, "Other-1");
  TkvbDB db;
  // Has to come before Load, which unscrambles the file with the phrase in force at that moment.
  db.SetPassPhrase("Other-1");
  db.Load(dir.path());
  EXPECT_TRUE(Has(*db.MD, "x"));
}

TEST(Database, ArchiveReaderTakesTheFirstEntryOfAName) {
  auto zip = producer::BuildZip({Md5Entry("md5", {RecOf("first", "12000000")}),
                                 Md5Entry("md5", {RecOf("second", "12000000")})});
  // LoadArchive gets the zip as built, without the scrambling that archives on disk carry.
  MemorySource source(zip);
  TkvbDB db;
  ASSERT_EQ(db.LoadArchive(ArchiveKind::Main, source).state, ArchiveLoadStatus::kLoaded);
  EXPECT_TRUE(Has(*db.MD, "first"));
  EXPECT_FALSE(Has(*db.MD, "second"));
}

TEST(Database, EntriesAreReadInTheEngineOrderNotTheArchiveOrder) {
  // "index" comes first in the archive, the failing "md5" later; loading
  // "md5" first means the failure stops the load before "index" is read, so
  // the built-in names stay.
  std::vector<uint8_t> bad_md5(64, 0xAB);
  // The false keeps the md5 entry uncompressed, so that its bytes can be found in the zip below.
  auto zip = producer::BuildZip({TextEntry("index", kIndex), {"md5", bad_md5, false}});
  // Break the md5 entry's data after building (its CRC no longer matches).
  auto pos = std::search(zip.begin(), zip.end(), bad_md5.begin(), bad_md5.end());
  ASSERT_NE(pos, zip.end());
  *pos = 1;
  MemorySource source(zip);
  TkvbDB db;
  EXPECT_EQ(db.LoadArchive(ArchiveKind::Addon, source).state, ArchiveLoadStatus::kRejected);
  EXPECT_EQ(db.INI->InitType(), 0);
}

// The first failing line is skipped and its message returned; at the second the parser's own
// exception leaves the function. Line numbers count from 0, so x in second place is reported as 1.
// With two bad lines, 5 is never reached.
TEST(TextEntry, OneMalformedLineIsToleratedTheSecondFails) {
  const std::vector<std::string> lines = {"1", "x", "3", "y", "5"};
  auto describe = [](size_t i, const std::string& line) { return DBErrorMessage("TFuzzyHashDB", i, line); };
  std::vector<int> parsed;
  auto parse = [&](size_t, const std::string& line) { parsed.push_back(std::stoi(line)); };

  std::vector<std::string> one_bad = {"1", "x", "3"};
  EXPECT_EQ(ParseLinesTolerantly(one_bad, parse, describe), "#DBERROR:TFuzzyHashDB:1, x");
  EXPECT_EQ(parsed, (std::vector<int>{1, 3}));

  parsed.clear();
  EXPECT_THROW(ParseLinesTolerantly(lines, parse, describe), std::invalid_argument);
  EXPECT_EQ(parsed, (std::vector<int>{1, 3}));  // stopped at the second bad line
  EXPECT_EQ(DBErrorMessage("TPlaceItem", "bad line"), "#DBERROR:TPlaceItem:bad line");
}

namespace {

// An add-on archive with several tables, a name table and texts, so that a
// reload can fail part-way through.
std::vector<uint8_t> AddonZip(const std::string& tag) {
  // The tag goes into the MD5 records, the type name and the version, so a test can tell which
  // archive a table came from. The fuzzy, mask and sesi lines are the same for every tag and can
  // only be counted.
  return producer::BuildZip({Md5Entry("md5", {RecOf(tag + " md5", "12000000")}),
                             TextEntry("fuzzy", "0:3:abc:def:0:120000000000000000000002\n"),
                             Md5Entry("rico", {RecOf(tag + " icon", "12000000")}),
                             TextEntry("mask", "1200002A:3:EP+0:" + std::string(64, 'A') + "\n"),
                             TextEntry("sesi", "2:.text!-1|.data!-1:5\n"),
                             TextEntry("index", R"({"type":{"12000000":")" + tag +
                                                    R"("},"analysts":{},"family":{}})"),
                             TextEntry("info", "App\n" + tag + "\nnow\n")});
}

// Reads like MemorySource until its `fail_on`-th read (counting from 1),
// which raises what a failing machine raises. The loader opens the archive
// again for each entry, so the reads reach every table in turn.
class FailingSource final : public ArchiveByteSource {
 public:
  // Keeps a reference to the bytes, so the vector must outlive the source. A fail_on of 0 never
  // matches, because the first read already counts as 1; the source then only counts reads.
  FailingSource(const std::vector<uint8_t>& bytes, int fail_on, bool out_of_memory)
      : bytes_(bytes), fail_on_(fail_on), oom_(out_of_memory) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
    // Only that one read fails and later ones succeed, so a loader that swallowed the error and
    // went on could finish with a mix of tables.
    if (++reads_ == fail_on_) {
      if (oom_) throw std::bad_alloc();
      throw EResourceError("Stream read error: Input/output error");
    }
    return MemorySource(bytes_).ReadAt(offset, buffer, count);
  }
  int Reads() const { return reads_; }

 private:
  const std::vector<uint8_t>& bytes_;
  int fail_on_;
  bool oom_;
  int reads_ = 0;
};

// The defaulted comparison covers all fields, so one check finds a change in any of these tables,
// in the names or in the version.
struct TableState {
  bool old_md5, new_md5, old_icon;
  int32_t masks, sesi, fuzzy;
  std::string name, version;
  bool operator==(const TableState&) const = default;
};

TableState StateOf(const TkvbDB& db) {
  TIndexMask mask;
  ParseMask("12000000", mask);
  mask.detectID_b = 15;
  return {Has(*db.AMD, "old md5"), Has(*db.AMD, "new md5"), Has(*db.RICO, "old icon"),
          db.AVS->Count(), db.SeSi->Count(), db.FH->Count(), db.IndexMaskToName(mask),
          db.AddonBaseInfo().Version()};
}

}  // namespace

TEST(Database, AFailingMachineLeavesEveryTableAsItWas) {
  // Whatever the point at which reading fails, and whether memory or the
  // disk fails: the archive is reported unreadable and not one table has
  // changed (the staged tables are dropped).
  TkvbDB db;
  const auto old_zip = AddonZip("old");
  MemorySource good(old_zip);
  const auto first = db.LoadArchive(ArchiveKind::Addon, good);
  ASSERT_EQ(first.state, ArchiveLoadStatus::kLoaded) << first.message;
  const TableState before = StateOf(db);
  ASSERT_TRUE(before.old_md5 && before.old_icon);
  ASSERT_EQ(before.masks, 1);
  ASSERT_EQ(before.name.rfind("old", 0), 0u);

  const auto fresh = AddonZip("new");
  // A trial load into a throwaway object counts the reads of a good load; the loops below then
  // fail each of them in turn, once as an I/O error and once as lack of memory.
  FailingSource counting(fresh, 0, false);
  ASSERT_EQ(TkvbDB().LoadArchive(ArchiveKind::Addon, counting).state, ArchiveLoadStatus::kLoaded);
  ASSERT_GT(counting.Reads(), 5);  // one or more per entry
  for (bool oom : {false, true}) {
    for (int fail_on = 1; fail_on <= counting.Reads(); ++fail_on) {
      FailingSource source(fresh, fail_on, oom);
      const auto status = db.LoadArchive(ArchiveKind::Addon, source);
      ASSERT_EQ(status.state, ArchiveLoadStatus::kUnreadable) << fail_on << " " << status.message;
      EXPECT_FALSE(status.message.empty());
      // An ASSERT, since later rounds compare with the same earlier state and mean nothing once it
      // has been lost.
      ASSERT_EQ(StateOf(db), before) << "failed on read " << fail_on << (oom ? " (memory)" : " (I/O)");
    }
  }
  // The same bytes now load into the same object, so the failures before left nothing behind that
  // blocks a later load.
  MemorySource whole(fresh);
  ASSERT_EQ(db.LoadArchive(ArchiveKind::Addon, whole).state, ArchiveLoadStatus::kLoaded);
  EXPECT_TRUE(StateOf(db).new_md5);
  EXPECT_FALSE(StateOf(db).old_md5);
}

TEST(Database, OnlyProvenBadContentDeletesAnArchive) {
  // Each file in the archive's place, after a good load: what becomes of the
  // file, of the tables, and what the load says.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
    ArchiveLoadStatus::State state;
    // A rejected or missing archive empties the tables; one that merely cannot be read keeps both
    // the file and the records, since that says nothing about its content.
    bool file_kept, tables_kept;
  } cases[] = {
      {"garbage", [](const fs::path& f) { kvtest::WriteFile(f, "not an archive"); },
       ArchiveLoadStatus::kRejected, false, false},
      {"missing", [](const fs::path&) {}, ArchiveLoadStatus::kMissing, false, false},
      // A valid archive without entries: loaded, and every table keeps its records.
      {"empty archive", [](const fs::path& f) { producer::WriteScrambled(f, producer::BuildZip({}), "KvSw-26"); },
       ArchiveLoadStatus::kLoaded, true, true},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, ArchiveLoadStatus::kUnreadable, true, true},
#ifndef _WIN32
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       ArchiveLoadStatus::kUnreadable, true, true},
#endif
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    const fs::path file = dir / "dbaddon.kvb";
    producer::WriteScrambled(file, AddonZip("old"), "KvSw-26");
    TkvbDB db;
    db.Load(dir.path());
    ASSERT_EQ(db.ArchiveStatus(ArchiveKind::Addon).state, ArchiveLoadStatus::kLoaded);
    ASSERT_TRUE(Has(*db.AMD, "old md5"));

    fs::remove(file);
    c.put(file);
    // A blocking open of a FIFO without a writer would wait here for ever.
    db.Load(dir.path());  // must return, also for a FIFO
    const auto status = db.ArchiveStatus(ArchiveKind::Addon);
    EXPECT_EQ(status.state, c.state) << c.what << ": " << status.message;
    EXPECT_EQ(status.message.empty(), c.state == ArchiveLoadStatus::kLoaded) << c.what;
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(file, ec)), c.file_kept) << c.what;
    EXPECT_EQ(Has(*db.AMD, "old md5"), c.tables_kept) << c.what;
    EXPECT_EQ(db.AVS->Count(), c.tables_kept ? 1 : 0) << c.what;
    // The main archive was missing throughout.
    EXPECT_EQ(db.ArchiveStatus(ArchiveKind::Main).state, ArchiveLoadStatus::kMissing);
  }
}

// A folder in the archive's place makes it unreadable, not missing. The old records stay, so the
// names that describe them have to stay as well.
TEST(Database, UnreadableAddonKeepsTheNamesItsRecordsWereLoadedWith) {
  kvtest::TempDir dir;
  producer::WriteScrambled(dir / "dbaddon.kvb", AddonZip("old"), "KvSw-26");
  TkvbDB db;
  db.Load(dir.path());
  const std::string loaded = StateOf(db).name;
  fs::remove(dir / "dbaddon.kvb");
  fs::create_directory(dir / "dbaddon.kvb");
  db.Load(dir.path());
  EXPECT_EQ(StateOf(db).name, loaded);
  EXPECT_EQ(db.INI->InitType(), 1);
}

namespace {

// Hands out at most `chunk` bytes per read, so that line breaks fall on
// every possible boundary between reads.
class ChunkedStream final : public TStream {
 public:
  ChunkedStream(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  int64_t Size() const override { return static_cast<int64_t>(text_.size()); }
  int64_t Position() const override { return static_cast<int64_t>(pos_); }
  void Seek(int64_t p) override { pos_ = static_cast<size_t>(p); }
  size_t Read(void* buffer, size_t count) override {
    // At the end of the text this gives 0 bytes; before it a read may be shorter than asked for,
    // so the reader has to go on asking.
    const size_t n = std::min({count, chunk_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_, pos_ = 0;
};

std::vector<std::string> AllLines(TStream& s) {
  EntryLines lines(s);
  std::vector<std::string> out;
  for (std::string line; lines.Next(line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(TextEntry, LinesReadOneAtATimeAreTheLinesOfTheWholeText) {
  // SplitLines over the whole text is the reference. In the last item 65535 letters put the CR at
  // byte 65536 and the LF just after it, so the pair falls apart at a 64 KiB boundary; with chunk
  // 1 every CR LF pair is split.
  const std::string fixed[] = {"", "a", "a\n", "a\r\n", "a\r", "\r\n", "\n\n", "a\r\rb", "a\n\rb\r\n\r\nc",
                               std::string(70000, 'x') + "\r\n" + "tail", std::string(65535, 'y') + "\r\nz"};
  for (const auto& text : fixed) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      ChunkedStream s(text, chunk);
      EXPECT_EQ(AllLines(s), SplitLines(text)) << "chunk " << chunk;
    }
  }
  // The fixed seed gives the same 2000 texts on each run. They have 0 to 29 characters, on average
  // half of them line-break characters, and are read in chunks of 1 to 4 bytes.
  std::mt19937 rng(3);
  const char alphabet[] = {'a', 'b', '\r', '\n'};
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 30, 'a');
    for (auto& c : text) c = alphabet[rng() % 4];
    ChunkedStream s(text, 1 + rng() % 4);
    ASSERT_EQ(AllLines(s), SplitLines(text)) << text;
  }
}
