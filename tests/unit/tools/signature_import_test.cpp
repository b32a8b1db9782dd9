/*
 * Converts ClamAV signature files, loose or packed in containers, into the source tree that
 * kvbtool builds from, and checks the tallies, messages and written text. The helpers make
 * containers in memory, run an importer over named inputs and gather what it left in an Outcome.
 * Control runs in a fixed order: ignore lists are collected first where a test uses them, then the
 * inputs are imported, and Finish puts the files in place. Each input line should end up
 * converted, skipped with a reason or reported as malformed.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/db/database.h"
#include "lib/md5.h"
#include "lib/str_utils.h"
#include "tests/support/archive_writer.h"
#include "tests/support/test_util.h"
#include "tools/kvbtool/producer.h"
#include "tools/kvbtool/signature_import.h"

using namespace kv;
using namespace kv::producer;

namespace {

// A tar of the members, gzip'd when asked, as the containers hold it.
std::string TarOf(const std::vector<kvtest::Member>& members, bool gzip) {
  return kvtest::BuildArchive(gzip ? "tar.gz" : "tar", members);
}

// A container: the 512-byte header (its digest field the body's MD5 unless
// one is given), then the body.
std::string ContainerOf(const std::string& body, const std::string& version, std::string digest = "") {
  // A given digest replaces the computed one, which is how the tests make a header that disagrees
  // with its body.
  if (digest.empty()) digest = LowerAscii(MD5ToString(MD5OfString(body)));
  // Colons separate the header fields, so the time is written 08-00; a colon there would shift the
  // version and digest to later fields.
  std::string header = "ClamAV-VDB:14 Dec 2026 08-00 +0000:" + version + ":3:90:" + digest + ":sig:tester:1765699200";
  // Padding with blanks makes the body start at byte 512 whatever the length of the version.
  header.resize(512, ' ');
  return header + body;
}

// Everything a test looks at after an import, copied out because the importer is gone once Import
// returns.
struct Outcome {
  std::vector<std::string> messages;
  std::map<std::string, std::string> files;  // "main/md5.txt" -> text
  std::vector<ImportTally> tallies;
  uint64_t converted = 0;
};

// Inputs are names relative to the test folder, and the result goes to its "out" subfolder. No
// ignore lists are collected here, so a test that needs them drives the importer itself.
Outcome Import(const kvtest::TempDir& dir, const std::vector<std::string>& inputs) {
  Outcome o;
  SignatureImporter importer(dir / "out");
  importer.on_message = [&](const std::string& m) { o.messages.push_back(m); };
  for (const auto& i : inputs) importer.ImportFile(dir / i);
  // Has to come before the reads below, since the output files are put in place only by this call.
  importer.Finish();
  for (const char* f : {"main/md5.txt", "main/smd5.txt", "main/whitelst.txt", "addon/mask", "addon/index",
                        "main/info", "addon/info"})
    o.files[f] = kvtest::ReadFile(dir / "out" / f);
  o.tallies = importer.Tallies();
  o.converted = importer.Converted();
  return o;
}

// The records of an MD5 table text without its comment line.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : SplitLines(text))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// Matches on the end of the input name, so a test can leave out the temporary folder, and a
// container member is found as "main.cvd:main.hdb". Returns null when no tally fits. The pointer
// refers into the Outcome and is valid only as long as that lives.
const ImportTally* TallyOf(const Outcome& o, const std::string& input) {
  for (const auto& t : o.tallies)
    if (t.input.ends_with(input)) return &t;
  return nullptr;
}

// One hash is in lower case and the other in mixed case, so the upper-case output shows that the
// importer normalises them.
const std::string kMd5A = "44d88612fea8a8f36de82e1278abb02f";
const std::string kMd5B = "0123456789ABCDEF0123456789abcdef";

}  // namespace

// The platform word and the type word are taken out and the remaining words are joined with dots.
// For "Win.Trojan.A.B.C" that gives platform 2, type 0x12 and family "A.B.C". A word that would
// leave the family empty stays in it, so "Win.Trojan" keeps "Trojan" as family with type 0. A
// potentially unwanted name is kept whole, with platform 0 even though it contains "Win".
TEST(SignatureImport, NamesMapToTypePlatformAndFamily) {
  struct Case {
    const char* name;
    bool pua;
    uint8_t type, platform;
    const char* family;
  } cases[] = {
      {"Win.Trojan.Agent-123-0", false, 0x12, 2, "Agent-123-0"},
      {"Win64.Worm.Slammer", false, 0x14, 3, "Slammer"},
      {"WinNT.Rootkit.X", false, 0x13, 1, "X"},
      {"Unix.Trojan.Mirai-1", false, 0x12, 0, "Unix.Mirai-1"},      // the type between two kept parts
      {"Doc.Dropper.Agent-1", false, 0x00, 0, "Doc.Dropper.Agent-1"},  // no built-in words: generic
      {"Trojan.Agent-7", false, 0x12, 0, "Agent-7"},                 // old names start with the type
      {"win.ADWARE.Toolbar", false, 0x08, 2, "Toolbar"},             // words compared without case
      {"Win.Test.EICAR_HDB-1", false, 0x00, 2, "Test.EICAR_HDB-1"},
      {"Eicar-Signature", false, 0x00, 0, "Eicar-Signature"},
      {"Trojan", false, 0x00, 0, "Trojan"},                          // a family is never empty
      {"Win.Trojan", false, 0x00, 2, "Trojan"},
      {"PUA.Win.Packer.Upx-1", true, 0x01, 0, "PUA.Win.Packer.Upx-1"},  // potentially unwanted: PUP
      {"Win.Trojan.A.B.C", false, 0x12, 2, "A.B.C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MappedName m = MapSignatureName(c.name, c.pua);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.platform, c.platform);
    EXPECT_EQ(m.family, c.family);
  }
}

// Every line shape of the loose files: what converts, what is skipped and
// why, what is malformed (with its line number), and what was written.
TEST(SignatureImport, LooseFilesConvertSkipOrReportEachLine) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "a.hdb", "# comment\n"
                                   "\n" +
                                       kMd5A + ":68:Win.Test.EICAR_HDB-1\r\n" +  // CRLF
                                       kMd5B + ":*:Win.Trojan.Wild-1\n" +
                                       kMd5B + ":5000000000:Win.Trojan.Huge-1\n" +
                                       kMd5B + ":12\n" +                        // line 6: too few fields
                                       "xyz:12:Win.Trojan.Bad-1\n" +           // line 7: not a hash
                                       kMd5B + ":twelve:Win.Trojan.Bad-2\n" +  // line 8
                                       kMd5B + ":12:Bad Name\n" +              // line 9: a blank
                                       kMd5B + ":12:Win.Trojan.Agent-1:73\n" +
                                       kMd5B + ":12:A:1:2\n");                  // line 11: 5 fields
  // The number of digits tells the kind of hash, not the file extension: 40 is SHA-1, 64 is
  // SHA-256, and the 32-digit MD5 line converts although it sits in an .hsb file.
  kvtest::WriteFile(dir / "b.hsb", std::string(40, 'a') + ":10:Win.Trojan.Sha1-1\n" + std::string(64, 'b') +
                                       ":10:Win.Trojan.Sha256-1\n" + kMd5A + ":68:Win.Trojan.Agent-1\n");
  // Section hashes put the size before the hash, the reverse of the .hdb order.
  kvtest::WriteFile(dir / "c.mdb", "4096:" + kMd5B + ":Win.Trojan.Section-1\n*:" + kMd5B + ":Win.Trojan.Any-1\n");
  kvtest::WriteFile(dir / "d.msb", "4096:" + std::string(64, 'c') + ":Win.Trojan.S256-1\n");
  kvtest::WriteFile(dir / "e.fp", kMd5A + ":68:Eicar-Clean\n");
  kvtest::WriteFile(dir / "f.sfp", std::string(64, 'd') + ":1:Whatever\n");
  // Sixteen lines: the first three convert, the next ten are skipped and the last three are
  // malformed. EP-4, the absolute 1024 and * share one skip reason. EP+2047 with two bytes ends at
  // 2049, past the limit of 2048.
  kvtest::WriteFile(dir / "g.ndb",
                    "Win.Trojan.Ep-1:1:EP+0:e8??0000\n"
                    "Win.Trojan.Sec-1:0:S2+16:4D5A\n"
                    "Win.Trojan.Last-1:1:SL+0:5051:73:255\n"
                    "Win.Trojan.Star-1:1:EP+0:90*90\n"
                    "Win.Trojan.Jump-1:1:EP+0:90{2-4}90\n"
                    "Win.Trojan.Alt-1:1:EP+0:90(91|92)\n"
                    "Win.Trojan.Nib-1:1:EP+0:9?90\n"
                    "Win.Trojan.Neg-1:1:EP-4:9090\n"
                    "Win.Trojan.Float-1:1:EP+0,8:9090\n"
                    "Win.Trojan.Abs-1:1:1024:9090\n"
                    "Win.Trojan.Any-1:1:*:9090\n"
                    "Win.Trojan.Far-1:1:EP+2047:9090\n"
                    "Html.Exploit.X-1:3:*:3c736372\n"
                    "Win.Trojan.Odd-1:1:EP+0:909\n"       // line 14: half a byte
                    "Win.Trojan.Chr-1:1:EP+0:90zz\n"      // line 15: not hex
                    "Win.Trojan.Few-1:1:EP+0\n");         // line 16: too few fields
  kvtest::WriteFile(dir / "h.ldb", "Win.Trojan.Logic-1;Engine:51-255,Target:1;0;4142\n");
  const Outcome o = Import(dir, {"a.hdb", "b.hsb", "c.mdb", "d.msb", "e.fp", "f.sfp", "g.ndb", "h.ldb"});

  const ImportTally* hdb = TallyOf(o, "a.hdb");
  ASSERT_NE(hdb, nullptr);
  EXPECT_EQ(hdb->kind, "hdb");
  EXPECT_EQ(hdb->converted, 2u);
  EXPECT_EQ(hdb->skipped, (std::map<std::string, uint64_t>{{"wildcard size", 1}, {"size over 4 GiB", 1}}));
  EXPECT_EQ(hdb->malformed, 5u);
  std::vector<std::string> lines;
  for (const auto& m : o.messages)
    if (m.find("a.hdb:") != std::string::npos) lines.push_back(m.substr(m.find("a.hdb:") + 6, 2));
  EXPECT_EQ(lines, (std::vector<std::string>{"6:", "7:", "8:", "9:", "11"}));

  EXPECT_EQ(TallyOf(o, "b.hsb")->skipped,
            (std::map<std::string, uint64_t>{{"SHA-1 hash", 1}, {"SHA-256 hash", 1}}));
  EXPECT_EQ(TallyOf(o, "c.mdb")->skipped, (std::map<std::string, uint64_t>{{"wildcard size", 1}}));
  EXPECT_EQ(TallyOf(o, "d.msb")->converted, 0u);
  EXPECT_EQ(TallyOf(o, "f.sfp")->skipped, (std::map<std::string, uint64_t>{{"SHA-256 hash", 1}}));
  const ImportTally* ndb = TallyOf(o, "g.ndb");
  EXPECT_EQ(ndb->converted, 3u);
  EXPECT_EQ(ndb->skipped, (std::map<std::string, uint64_t>{{"pattern with * wildcard", 1},
                                                           {"pattern with {n-m} jump", 1},
                                                           {"pattern with alternatives", 1},
                                                           {"pattern with half-byte wildcard", 1},
                                                           {"offset other than EP+n, Sx+n, SL+n", 3},
                                                           {"floating offset", 1},
                                                           {"pattern ends past byte 2048", 1},
                                                           {"target type other than 0 or 1", 1}}));
  EXPECT_EQ(ndb->malformed, 3u);
  EXPECT_EQ(TallyOf(o, "h.ldb")->skipped, (std::map<std::string, uint64_t>{{"signature kind not convertible", 1}}));
  // In input order: two from a.hdb, one each from b.hsb, c.mdb and e.fp, and three from g.ndb.
  EXPECT_EQ(o.converted, 2u + 1 + 1 + 1 + 3);

  // Families are numbered in order of first use, one per distinct name:
  // Agent-1 (from two files) has one word.
  EXPECT_EQ(Records(o.files.at("main/md5.txt")),
            (std::vector<std::string>{"44D88612FEA8A8F36DE82E1278ABB02F 68 000000000000000100000200",
                                      "0123456789ABCDEF0123456789ABCDEF 12 120000000000000200000200",
                                      "44D88612FEA8A8F36DE82E1278ABB02F 68 120000000000000200000200"}));
  // The identifier starts with the type byte, 12, and holds the family number in its fifth to
  // eighth bytes, here 00000003 for Section-1. The size now follows the hash, as in md5.txt.
  EXPECT_EQ(Records(o.files.at("main/smd5.txt")),
            (std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF 4096 120000000000000300000200"}));
  // The entry from e.fp gets a zero identifier and uses up no family number, which is why the
  // first pattern below is family 4.
  EXPECT_EQ(Records(o.files.at("main/whitelst.txt")),
            (std::vector<std::string>{"44D88612FEA8A8F36DE82E1278ABB02F 68 00000000"}));
  // Patterns come out in upper case, and the extra fields 73:255 of the third line are dropped.
  // The lines are compared without filtering because a blank line in this file would fail the
  // check.
  EXPECT_EQ(SplitLines(o.files.at("addon/mask")),
            (std::vector<std::string>{"120000000000000400000200:1:EP+0:E8??0000",
                                      "120000000000000500000200:0:S2+16:4D5A",
                                      "120000000000000600000200:1:SL+0:5051"}));
  // Skipped signatures get no number either: Wild-1 and Huge-1 come before Agent-1 in a.hdb, yet
  // Agent-1 is 2. The index also names the type, under 12000000.
  const std::string& index = o.files.at("addon/index");
  for (const char* family : {"\"00000001\": \"Test.EICAR_HDB-1\"", "\"00000002\": \"Agent-1\"",
                             "\"00000003\": \"Section-1\"", "\"00000006\": \"Last-1\"", "\"12000000\": \"Trojan\""})
    EXPECT_NE(index.find(family), std::string::npos) << family;

  // What was written is a source that kvbtool check accepts and build takes.
  EXPECT_EQ(CheckSource(dir / "out").size(), 0u);
  BuildDatabase(dir / "out", dir / "db", kDefaultPassPhrase);
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "dbaddon.kvb"));
}

TEST(SignatureImport, ContainersAreReadMemberByMemberAndTheirDigestChecked) {
  kvtest::TempDir dir;
  // Two members hold signatures that convert, one holds a kind that does not, and two hold none at
  // all.
  const std::vector<kvtest::Member> members = {
      {"COPYING", "licence text, not signatures"},
      {"main.info", "ClamAV-VDB:...\n"},
      {"main.hdb", kMd5A + ":68:Win.Test.EICAR_HDB-1\n"},
      {"main.ndb", "Win.Trojan.Ep-1:1:EP+0:9090\n"},
      {"main.ldb", "Win.Trojan.Logic-1;Engine:51-255,Target:1;0;4142\n"},
  };
  kvtest::WriteFile(dir / "main.cvd", ContainerOf(TarOf(members, true), "62"));
  // A .cld holds a plain tar, and its header may name an older digest.
  kvtest::WriteFile(dir / "daily.cld",
                    ContainerOf(TarOf({{"daily.hdb", kMd5B + ":12:Win.Trojan.Daily-1\n"}}, false), "27500",
                                std::string(32, '0')));
  const Outcome o = Import(dir, {"main.cvd", "daily.cld"});
  // One hash and one pattern from main.cvd, and one hash from daily.cld.
  EXPECT_EQ(o.converted, 3u);
  EXPECT_EQ(TallyOf(o, "main.cvd:main.hdb")->converted, 1u);
  EXPECT_EQ(TallyOf(o, "main.cvd:main.ldb")->skipped.at("signature kind not convertible"), 1u);
  EXPECT_EQ(TallyOf(o, "main.cvd:COPYING"), nullptr);  // no signatures: not listed
  EXPECT_EQ(TallyOf(o, "daily.cld:daily.hdb")->converted, 1u);
  // A digest mismatch in a .cld only brings a message and the import goes on, while wrong.cvd
  // below throws for the same mismatch. Skipped members bring no message.
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_NE(o.messages[0].find("daily.cld: the content's MD5 differs"), std::string::npos);
  // Hashes from both containers end up in the same table.
  EXPECT_EQ(Records(o.files.at("main/md5.txt")).size(), 2u);
  // The second line of info lists each container's name without extension and its header version,
  // in input order.
  EXPECT_EQ(SplitLines(o.files.at("main/info"))[1], "main 62, daily 27500");

  // Containers that fail: the digest of a .cvd, no header, a body cut off.
  const std::string good = ContainerOf(TarOf(members, true), "62");
  // Each entry fails at a different stage. short.cud ends inside the 512-byte header, and
  // nohead.cvd starts straight with the gzip data. cut.cvd holds half of a good body but gets a
  // digest computed over that half, so the digest check passes and the failure has to come from
  // unpacking.
  const std::pair<std::string, std::string> bad[] = {
      {"wrong.cvd", ContainerOf(TarOf(members, true), "62", std::string(32, 'f'))},
      {"nohead.cvd", TarOf(members, true)},
      {"short.cud", good.substr(0, 300)},
      {"cut.cvd", ContainerOf(good.substr(512, (good.size() - 512) / 2), "62")},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    kvtest::WriteFile(dir / name, bytes);
    // A new importer for each case, destroyed at the end of the pass without Finish, so that its
    // clean-up has run before the folder is searched.
    SignatureImporter importer(dir / "failed");
    EXPECT_THROW(importer.ImportFile(dir / name), std::runtime_error);
  }
  // Without Finish nothing was put in place, not even the temporary files.
  EXPECT_FALSE(std::filesystem::exists(dir / "failed" / "main" / "md5.txt"));
  size_t leftovers = 0;
  // The iterator throws when the folder does not exist, so the importer must have created it.
  // Empty folders may stay; only regular files count.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "failed"))
    leftovers += e.is_regular_file();
  EXPECT_EQ(leftovers, 0u);
}

// The sets' ignore lists withdraw signatures by name, whichever input they
// come in and in whatever order the inputs are named.
TEST(SignatureImport, IgnoreListsWithdrawSignaturesByName) {
  kvtest::TempDir dir;
  // Three signatures, two of them withdrawn by lists found in inputs that come later.
  kvtest::WriteFile(dir / "local.hdb", kMd5A + ":68:Win.Test.Kept-1\n" + kMd5B + ":12:Win.Trojan.FalsePositive-1\n" +
                                           kMd5B + ":13:Win.Trojan.OldStyle-1\n");
  // The ignore list is a member of the same container as one signature it withdraws. An .ign2 line
  // is a name, optionally followed by a colon and more text, as with BadPattern-1:0123.
  kvtest::WriteFile(dir / "main.cvd",
                    ContainerOf(TarOf({{"main.ndb", "Win.Trojan.BadPattern-1:1:EP+0:9090\nWin.Trojan.Good-1:1:EP+0:9191\n"},
                                       {"daily.ign2", "Win.Trojan.FalsePositive-1\nWin.Trojan.BadPattern-1:0123\n"}},
                                      true),
                                "62"));
  // In the older form the name is the third field. The entry names daily.hdb but the signature is
  // in local.hdb, so only the name is compared. The second line lacks the fields and adds nothing.
  kvtest::WriteFile(dir / "old.ign", "daily.hdb:1234:Win.Trojan.OldStyle-1\nmalformed\n");
  Outcome o;
  SignatureImporter importer(dir / "out");
  // This pass has to cover all inputs before the first import: local.hdb is imported first, while
  // the lists that affect it are in main.cvd and old.ign.
  for (const char* f : {"local.hdb", "main.cvd", "old.ign"}) importer.CollectIgnoreLists(dir / f);
  // One name from old.ign and two from daily.ign2.
  EXPECT_EQ(importer.Withdrawn(), 3u);
  for (const char* f : {"local.hdb", "main.cvd", "old.ign"}) importer.ImportFile(dir / f);
  importer.Finish();
  // Copied into an Outcome so that TallyOf can search them.
  for (const auto& t : importer.Tallies()) o.tallies.push_back(t);
  EXPECT_EQ(TallyOf(o, "local.hdb")->converted, 1u);
  EXPECT_EQ(TallyOf(o, "local.hdb")->skipped.at("withdrawn by an ignore list"), 2u);
  EXPECT_EQ(TallyOf(o, "main.cvd:main.ndb")->skipped.at("withdrawn by an ignore list"), 1u);
  EXPECT_EQ(TallyOf(o, "daily.ign2"), nullptr);  // applied, not listed as a kind of signature
  EXPECT_EQ(Records(kvtest::ReadFile(dir / "out/main/md5.txt")).size(), 1u);
  // Only Good-1 is left of the two patterns.
  EXPECT_EQ(SplitLines(kvtest::ReadFile(dir / "out/addon/mask")).size(), 1u);
}
