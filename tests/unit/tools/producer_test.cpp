/*
 * Runs signature source text through parsing, sorting, checking and building into archives. The
 * MD5 parser and the sort are called directly on strings and records, while the other tests write
 * a small source tree to a temporary folder and pass it to CheckSource. Issues carry a file and a
 * line number, and the tests compare those numbers to show which lines were refused. BuildDatabase
 * takes the same tree, and its archive is read back with the same pass phrase.
 */
#include <gtest/gtest.h>

#include "engine/db/database.h"
#include "tests/support/test_util.h"
#include "tools/kvbtool/producer.h"

using namespace kv;
using namespace kv::producer;

TEST(Producer, Md5SourceReportsEveryBadLineWithItsNumber) {
  const std::string text =
      "# comment\n"
      "\n"
      "44D88612FEA8A8F36DE82E1278ABB02F 68 0200000000000001\n"
      "44D88612FEA8A8F36DE82E1278ABB02 68 02000000\n"            // 31 digits
      "44D88612FEA8A8F36DE82E1278ABB02F 68\n"                    // missing field
      "44D88612FEA8A8F36DE82E1278ABB02F -1 02000000\n"           // negative size
      "44D88612FEA8A8F36DE82E1278ABB02F 4294967296 02000000\n"   // too large
      "44D88612FEA8A8F36DE82E1278ABB02F 68 020000001\n"          // 9-digit identifier
      "44D88612FEA8A8F36DE82E1278ABB02F 68 0200000G\n"           // not hex
      "44d88612fea8a8f36de82e1278abb02f\t4294967295\t02000000\n";
  std::vector<SourceIssue> issues;
  auto recs = ParseMd5Source(text, "md5.txt", issues);
  EXPECT_EQ(recs.size(), 2u);
  std::vector<int> lines;
  for (const auto& i : issues) lines.push_back(i.line);
  EXPECT_EQ(lines, (std::vector<int>{4, 5, 6, 7, 8, 9}));
  EXPECT_NE(issues[4].message.find("MaskLength incorrect (9)"), std::string::npos);
  EXPECT_EQ(recs[1].size, 4294967295u);
}

// The size weighs most and is read as signed, so 0x80000000 sorts last. A leading FF byte raises
// the key, and the final hash byte plays no part in it.
TEST(Producer, SortsDescendingBySignedKeyKeepingTiesInOrder) {
  std::vector<TMD5Rec> recs = {
      kvtest::Rec("00000000000000000000000000000000", 5, "01000000"),
      kvtest::Rec("FF000000000000000000000000000000", 5, "02000000"),
      kvtest::Rec("00000000000000000000000000000001", 5, "03000000"),  // ties with the first
      kvtest::Rec("00000000000000000000000000000000", 0x80000000u, "04000000"),  // negative size
  };
  SortForEngine(recs);
  std::vector<int> order;
  // The first identifier byte, 1 to 4, labels each record with its place before the sort.
  for (const auto& r : recs) order.push_back(r.mask.type_b);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
}

TEST(Producer, BuildCheckAndReadBack) {
  kvtest::TempDir src, out;
  std::filesystem::create_directories(src / "main");
  std::filesystem::create_directories(src / "addon");
  kvtest::WriteFile(src / "main" / "md5.txt", "44D88612FEA8A8F36DE82E1278ABB02F 68 0200000000000001\n");
  kvtest::WriteFile(src / "main" / "info", "App\n1\nnow\n");
  kvtest::WriteFile(src / "addon" / "index", R"({"type":{},"analysts":{},"family":{}})");
  EXPECT_TRUE(CheckSource(src.path()).empty());
  BuildDatabase(src.path(), out.path(), kDefaultPassPhrase);
  auto entries = ReadArchive(out / "dbmain.kvb", kDefaultPassPhrase);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "md5");
  // One source line becomes one 32-byte record.
  EXPECT_EQ(entries[0].bytes.size(), 32u);
  EXPECT_EQ(entries[1].name, "info");

  // A bad index, a bad line, a bad fuzzy identifier and a stray file are all
  // reported; build refuses.
  kvtest::WriteFile(src / "addon" / "fuzzy", "0:48:ABCD:EFGH:80:12000000\n0:48:ABCD:EFGH:80:1200000Z\n");
  kvtest::WriteFile(src / "addon" / "index", R"({"type":{"01000000":"a","01FFFFFF":"b"},"analysts":{},"family":{}})");
  kvtest::WriteFile(src / "main" / "md5.txt", "nonsense\n");
  kvtest::WriteFile(src / "main" / "stray", "?");
  auto issues = CheckSource(src.path());
  ASSERT_EQ(issues.size(), 4u);
  bool fuzzy_line_2 = false;
  // Searches the whole list, so the order in which files are checked does not matter.
  for (const auto& i : issues) fuzzy_line_2 |= i.file.filename() == "fuzzy" && i.line == 2;
  EXPECT_TRUE(fuzzy_line_2);
  EXPECT_THROW(BuildDatabase(src.path(), out.path(), kDefaultPassPhrase), std::runtime_error);
}

// The line "short" raises no issue; only a fourth field that is missing or not a number does.
TEST(Producer, SesiLinesNeedASignatureNumber) {
  kvtest::TempDir src;
  std::filesystem::create_directories(src / "addon");
  kvtest::WriteFile(src / "addon" / "sesi", "2:.text!-1|UP*!-1:5\nshort\n2:.text!-1|UP*!-1:x\n2:.text!-1|UP*!-1\n");
  auto issues = CheckSource(src.path());
  std::vector<int> lines;
  for (const auto& i : issues) lines.push_back(i.line);
  EXPECT_EQ(lines, (std::vector<int>{3, 4}));
}

// Unlike in md5.txt, a blank line is an error here. The end bound counts the pattern: offset 2047
// plus 2 bytes is 2049, past 2048.
TEST(Producer, MaskLinesMustParseAndBeAbleToMatch) {
  kvtest::TempDir src;
  std::filesystem::create_directories(src / "addon");
  kvtest::WriteFile(src / "addon" / "mask",
                    "12000001:1:EP+0:4D5A??00\n"      // 1 fine
                    "\n"                              // 2 empty: fails the archive
                    "12000001:1:S1+abc:90\n"          // 3 shift not a number
                    "12000001:1:EP+-3:90\n"           // 4 negative offset
                    "12000001:1:EP+2047:9090\n"       // 5 ends past 2048
                    "12000001:1:*:90??90\n");         // 6 fine
  auto issues = CheckSource(src.path());
  std::vector<int> lines;
  for (const auto& i : issues) lines.push_back(i.line);
  EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5}));
}
