#include <gtest/gtest.h>

#include <random>

#include "engine/db/database.h"
#include "engine/db/virus_signature.h"
#include "lib/errors.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using namespace kv;

namespace {

std::string Hex(const kvtest::PeBytes& b, size_t from, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = from; i < from + n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// An image of five sections: .text (8 KiB, the entry point at its start), s1
// (16 bytes 00..0F), s2 (no raw data), s3 (512 bytes), s4 (16 bytes F0..FF).
// `skip` as the checker sets it: with kSectionHeadOnly the scanner keeps only
// the first 4 KiB of each section.
struct PatternImage {
  explicit PatternImage(const kvtest::PeBytes& ep_prefix, uint32_t skip = 0) {
    text.resize(0x2000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(ep_prefix.begin(), ep_prefix.end(), text.begin());
    kvtest::PeBytes s1(16), s3(512), s4(16);
    for (size_t i = 0; i < 16; ++i) s1[i] = static_cast<uint8_t>(i), s4[i] = static_cast<uint8_t>(0xF0 + i);
    for (size_t i = 0; i < s3.size(); ++i) s3[i] = static_cast<uint8_t>(i * 13);
    kvtest::PeLayout layout;
    layout.sections = {kvtest::Section(".text", 0x1000, 0x2000, text), kvtest::Section("s1", 0x3000, 0x1000, s1),
                     kvtest::Section("s2", 0x4000, 0x1000, {}), kvtest::Section("s3", 0x5000, 0x1000, s3),
                     kvtest::Section("s4", 0x6000, 0x1000, s4)};
    bytes = kvtest::BuildPe(layout);
    stream = std::make_unique<TMemoryStream>(bytes);
    scanner = std::make_unique<TPEScanner>(*stream);
    TCtx ctx;
    ctx.Options = 0;
    ctx.Skip = skip;
    scanner->Execute(&ctx);
  }
  kvtest::PeBytes text, bytes;
  std::unique_ptr<TMemoryStream> stream;
  std::unique_ptr<TPEScanner> scanner;
};

void LoadMask(TVirusSignature& table, const std::string& entry) {
  TMemoryStream s(kvtest::Bytes(entry));
  table.Load(s);
}

// The index must give exactly the linear walk's answer.
int32_t Scan(TVirusSignature& table, const TPEScanner& p) {
  const int32_t indexed = table.ScanPatterns(p);
  EXPECT_EQ(indexed, table.ScanPatternsLinear(p));
  return indexed;
}

}  // namespace

TEST(VirusSignature, ParsesLines) {
  struct Case {
    const char* line;
    TSearchSectionType type;
    int section, shift;
    std::vector<uint8_t> body, mask;
    const char* sign;
  } cases[] = {
      {"12000000:1:EP+0:4D5A??00", sstEP, 0, 0, {0x4D, 0x5A, 0xFF, 0}, {0, 0, 0xFF, 0}, "4D5A??00"},
      {" 12000000 : 7 : S2+64 : 4d5a ", sstS, 2, 64, {0x4D, 0x5A}, {0, 0}, "4D5A"},
      {"12000000:1:SL+10:90", sstSL, 0, 10, {0x90}, {0}, "90"},
      {"12000000:1:*:9090", sstALL, 255, 0, {0x90, 0x90}, {0, 0}, "9090"},
      {"12000000::1:::EP+3:90", sstEP, 0, 3, {0x90}, {0}, "90"},  // empty fields dropped
      {"12000000:1:EP+0:4D5A9", sstEP, 0, 0, {0x4D, 0x5A}, {0, 0}, "4D5A9"},  // odd digit ignored
      {"12000000:1:EP+0:4DZZ", sstEP, 0, 0, {0x4D, 0}, {0, 0}, "4DZZ"},       // not hex: byte 0
      {"12000000:1:X+5", sstEP, 0, 0, {}, {}, ""},  // unknown position: empty pattern, no 4th field read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const TVirusRec r = ParseVirusRec(c.line);
    EXPECT_EQ(r.SearchSectionType, c.type);
    EXPECT_EQ(r.Section, c.section);
    EXPECT_EQ(r.Shift, c.shift);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.mask, c.mask);
    EXPECT_EQ(r.Sign, c.sign);
    EXPECT_EQ(r.VNameMask.detectID_b, 12);
    EXPECT_EQ(uint32_t{r.VNameMask.type_b}, 0x12u);
  }
  EXPECT_EQ(ParseVirusRec(" 12000000 : 7 : S2+64 : 4d5a ").card, "S2+64");
  EXPECT_EQ(ParseVirusRec(" 12000000 : 7 : S2+64 : 4d5a ").Kind, 7);

  for (const char* bad : {"", "12000000", "12000000:1", "12000000:x:EP+0:90", "12000000:1:S1+abc:90",
                          "12000000:1:S1:90", "12000000:1:EP+0", "12000000:1:*", "12000000:1:E:90",
                          "123:1:EP+0:90", "1200000G:1:EP+0:90"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseVirusRec(bad), EKvError);
  }
}

TEST(VirusSignature, EntryLoadsOneRecordPerLineAndAnyBadLineFailsIt) {
  TVirusSignature table(12);
  LoadMask(table, "12000000:1:EP+0:90\r\n12000000:1:*:90\n");
  EXPECT_EQ(table.Count(), 2);
  TMemoryStream empty_line(kvtest::Bytes("12000000:1:EP+0:90\n\n12000000:1:*:90\n"));
  EXPECT_THROW(table.Load(empty_line), EKvError);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_THROW((void)table.GetItem(0), std::out_of_range);
}

TEST(VirusSignature, ComparisonsAndTheirBounds) {
  const PatternImage a({0x4D, 0x5A, 0x7F, 0x00});
  const PatternImage b({0x4D, 0x5A, 0x00, 0x00});
  const PatternImage c({0x4D, 0x5B, 0x00, 0x00});
  ASSERT_EQ(a.scanner->CountSection(), 5);
  ASSERT_TRUE(a.scanner->MsgError().empty()) << a.scanner->MsgError();
  ASSERT_EQ(a.scanner->arrbuf()[1].size(), 16u);

  struct Case {
    std::string entry;
    int32_t on_a;  // result on image a
  } cases[] = {
      {"12000000:1:EP+0:4D5A??00", 0},
      {"12000000:1:EP+8:" + Hex(a.text, 8, 2040), 0},   // ends at byte 2048: compared
      {"12000000:1:EP+9:" + Hex(a.text, 9, 2040), -1},  // ends past 2048: never
      {"12000000:1:S1+11:0B0C0D0E", 0},                 // ends before the buffer's last byte
      {"12000000:1:S1+12:0C0D0E0F", -1},                // would end on the last byte
      {"12000000:1:S5+0:00", -1},                       // five sections: 0 to 4
      {"12000000:1:S4+0:F0F1", 0},
      {"12000000:1:SL+2:F2??F4", 0},
      {"12000000:1:SL+0:00", -1},
      {"12000000:1:*:" + Hex(a.bytes, a.bytes.size() - 16 - 512, 8), 0},  // s3's start, s2 skipped
      {"12000000:1:*:0001020304", 0},
      {"12000000:1:*:0102", -1},  // every section at offset 0 only
      {"12000000:1:EP+0:????", 0},  // wildcards only
      {"12000000:1:X", 0},          // unknown position: empty pattern matches
      {"12000000:1:EP+-4:00", -1},  // a negative shift never matches
      {"12000000:1:EP+0:90\n12000000:1:SL+0:F0\n12000000:1:EP+0:4D\n", 1},  // the first match wins
  };
  // The same answers when the scanner kept only the sections' heads.
  const PatternImage head({0x4D, 0x5A, 0x7F, 0x00}, kSkipSectionMD5 | kSkipSectionFuzzy | kSectionHeadOnly);
  ASSERT_EQ(head.scanner->arrbuf()[0].size(), kSectionHead);
  TVirusSignature table(12);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.entry);
    LoadMask(table, cs.entry);
    EXPECT_EQ(Scan(table, *a.scanner), cs.on_a);
    EXPECT_EQ(Scan(table, *head.scanner), cs.on_a);
  }
  LoadMask(table, "12000000:1:EP+0:4D5A??00");
  EXPECT_EQ(Scan(table, *b.scanner), 0);
  EXPECT_EQ(Scan(table, *c.scanner), -1);
  EXPECT_TRUE(table.IsEqualEP(0, *b.scanner));
  EXPECT_FALSE(table.IsEqualSection(0, *a.scanner, 5));
  EXPECT_FALSE(table.IsEqualEP(1, *a.scanner));  // no such record
}

// Random tables over one image: the indexed walk and the linear walk agree,
// whatever the mix of places, shifts, wildcards and near-misses.
TEST(VirusSignature, IndexedScanEqualsTheLinearWalk) {
  const PatternImage img({0x55, 0x8B, 0xEC, 0x83});
  const PatternImage head({0x55, 0x8B, 0xEC, 0x83}, kSkipSectionMD5 | kSkipSectionFuzzy | kSectionHeadOnly);
  const auto& p = *img.scanner;
  std::mt19937 rng(26);
  TVirusSignature table(12);
  int hits = 0;
  for (int round = 0; round < 200; ++round) {
    // Records whose anchors are nowhere in the image keep the share of
    // candidates low, so that the index (not its fallback walk) answers.
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
      std::string sign;
      for (int k = 0; k < 8; ++k) sign += Hex({static_cast<uint8_t>(rng()), 0}, 0, 1);
      lines.push_back("12000000:1:" + std::string(i % 2 ? "EP+" : "S0+") + std::to_string(rng() % 100) + ":" + sign);
    }
    for (int i = 0; i < 50; ++i) {
      const int place = static_cast<int>(rng() % 5);
      const int section = place == 0 ? 0 : static_cast<int>(rng() % 5);
      const auto& data = place == 0 ? img.text : p.arrbuf()[static_cast<size_t>(section)];
      if (data.size() < 4) continue;
      const size_t len = 1 + rng() % std::min<size_t>(12, data.size() - 2);
      const size_t shift = place == 3 ? 0 : rng() % std::min<size_t>(40, data.size() - len);
      std::string sign = Hex(data, shift, len);
      for (size_t k = 0; k < len; ++k)
        if (rng() % 6 == 0) sign.replace(2 * k, 2, "??");
      if (rng() % 3 == 0) sign[rng() % sign.size()] = "0123456789ABCDEF"[rng() % 16];  // near-miss
      const char* pos[] = {"EP+", "S", "SL+", "*", "S"};
      std::string card = pos[place];
      if (place == 1 || place == 4) card += std::to_string(section) + "+" + std::to_string(shift);
      else if (place != 3) card += std::to_string(shift);
      lines.insert(lines.begin() + static_cast<long>(rng() % (lines.size() + 1)), "12000000:1:" + card + ":" + sign);
    }
    std::string entry;
    for (const auto& l : lines) entry += l + "\n";
    LoadMask(table, entry);
    const int32_t found = Scan(table, p);
    EXPECT_EQ(Scan(table, *head.scanner), found);
    if (found >= 0) ++hits;
  }
  EXPECT_GT(hits, 0);
}

TEST(VirusSignature, MalformedMaskEntryFailsTheAddonArchive) {
  kvtest::TempDir dir;
  auto write = [&](const std::string& mask) {
    kvtest::WriteArchive(dir / TkvbDB::kAddonFile,
                         {kvtest::TextEntry("info", "a\nb\nc\n"), kvtest::TextEntry("mask", mask),
                          kvtest::Md5Entry("md5", {kvtest::RecOf("x", "12000000")})});
  };
  TkvbDB db;
  write("12000000:1:EP+0:90\n");
  db.Load(dir.path());
  EXPECT_EQ(db.AVS->Count(), 1);
  EXPECT_EQ(db.AMD->Count(), 1);
  write("12000000:1:EP+0:90\n12000000:1:S1+abc:90\n");
  db.Load(dir.path());
  EXPECT_EQ(db.AVS->Count(), 0);
  EXPECT_EQ(db.AMD->Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / TkvbDB::kAddonFile));
}
