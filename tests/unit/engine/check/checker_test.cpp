/*
 * Exercises TChecker end to end: records go into the in-memory tables of a TkvbDB, sample files
 * are written to a temporary folder, and the result code and the TDetect filled by Check are
 * compared with what is expected. Item 0 of a TDetect carries the overall verdict, so the
 * assertions read it after a call. The checker works on the same database object that the tests
 * load, so a table changed after construction affects the next Check. Later tests build small PE
 * images, shell links and stream names in memory, so that one detection stage at a time has
 * something to find. The last test shares one checker between threads to pin down its list of
 * already checked files.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "lib/alternate_streams.h"
#include "lib/fuzzy_hash.h"
#include "lib/stream.h"
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using namespace kv;
using kvtest::RecOf;

namespace {

// GoogleTest builds a new fixture for each test, so tables, files and the checked list never carry
// over from one test to another. db must stay declared before checker: members are constructed in
// declaration order, and the checker is built from the database.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : checker(db) {}

  // Passes null for the last two arguments, so no event is called; tests that need the event call
  // checker.Check directly.
  uint8_t Check(const std::string& name, uint32_t options, TDetect& detect) {
    return checker.Check(dir / name, detect, options, nullptr, nullptr);
  }

  kvtest::TempDir dir;
  TkvbDB db;
  TChecker checker;
};

// A file larger than the eager digest limit, so its digest is computed only
// when a table holds a record of its size.
std::string BigContent(char fill) { return std::string(70000, fill); }

}  // namespace

TEST_F(CheckerTest, ResultCodes) {
  kvtest::WriteFile(dir / "empty", "");
  kvtest::WriteFile(dir / "clean", "nothing to see");
  // One byte over the cap. The same file appears twice in the table below: it is refused with
  // kOptSizeCap and checked normally without it.
  kvtest::WriteFile(dir / "big", std::string(kSizeCapBytes + 1, 'x'));
  struct Case {
    const char* name;
    uint32_t options;
    uint8_t result;
  } cases[] = {
      {"empty", kDefaultScanOptions, crEmpty},
      {"clean", kDefaultScanOptions, crChecked},
      {"absent", kDefaultScanOptions, crError},
      {"big", kDefaultScanOptions | kOptSizeCap, crTooLarge},
      {"big", kDefaultScanOptions, crChecked},
  };
  for (const auto& c : cases) {
    TDetect detect;
    EXPECT_EQ(Check(c.name, c.options, detect), c.result) << c.name;
    // Item 0 must read as clean even when the object was empty, absent or too large, so the result
    // code is what tells "clean" from "not checked".
    EXPECT_EQ(detect.Item0().Kind, okClean) << c.name;
  }
}

TEST_F(CheckerTest, SizeIsSetEvenWhenNotChecked) {
  kvtest::WriteFile(dir / "empty", "");
  TDetect detect;
  Check("empty", kDefaultScanOptions, detect);
  EXPECT_EQ(detect.Item0().Size, 0);
  // The same TDetect is reused on purpose: the size must change from 0 to -1, so a failed call may
  // not leave the previous object's size behind.
  Check("absent", kDefaultScanOptions, detect);
  EXPECT_EQ(detect.Item0().Size, -1);
}

TEST_F(CheckerTest, Md5DetectionSmallAndLargeFiles) {
  // The two records go into different tables, AMD and MD, so both have to be consulted for the
  // detections below.
  db.AMD->Assign({RecOf(kvtest::Eicar(), "0200000000000001")});
  db.MD->Assign({RecOf(BigContent('m'), "1200000000000000")});
  kvtest::WriteFile(dir / "eicar.com", kvtest::Eicar());
  kvtest::WriteFile(dir / "big.bin", BigContent('m'));
  // Has the same 70000-byte length as the recorded file but other bytes, so a match on size alone
  // must not become a detection.
  kvtest::WriteFile(dir / "big-other.bin", BigContent('n'));

  TDetect detect;
  EXPECT_EQ(Check("eicar.com", kDefaultScanOptions, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okThreat);
  EXPECT_EQ(detect.Item0().ThreatName, "Risk.U.Gen.bot");
  EXPECT_EQ(detect.Item0().MD5, "44D88612FEA8A8F36DE82E1278ABB02F");
  EXPECT_EQ(detect.Item0().IndexMask.detectID_b, 15);
  EXPECT_EQ(detect.Item0().FileName, (dir / "eicar.com").string());

  EXPECT_EQ(Check("big.bin", kDefaultScanOptions, detect), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, "Trojan.U.Gen.bot");
  EXPECT_EQ(detect.Item0().MD5, MD5ToString(MD5OfString(BigContent('m'))));

  EXPECT_EQ(Check("big-other.bin", kDefaultScanOptions, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  // The digest is empty for this clean file although the previous call left one in the same
  // TDetect, so Check has to reset the item.
  EXPECT_EQ(detect.Item0().MD5, "");

  // Without the MD5 bit nothing is looked up.
  EXPECT_EQ(Check("eicar.com", kDefaultScanOptions & ~kOptMD5, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
}

TEST_F(CheckerTest, WhiteListWinsAndCarriesTheDigest) {
  // The same content is listed as a threat and as white, which makes the order of the stages
  // visible: the white list must be asked first.
  db.AMD->Assign({RecOf(BigContent('w'), "12000000")});
  db.SWL->Assign({RecOf(BigContent('w'), "00000000")});
  db.WL->Assign({RecOf("small white", "00000000")});
  kvtest::WriteFile(dir / "w", BigContent('w'));
  kvtest::WriteFile(dir / "s", "small white");
  TDetect detect;
  EXPECT_EQ(Check("w", kDefaultScanOptions, detect), crWhiteListed);
  // A white-listed file still reports its digest, while its Kind stays clean.
  EXPECT_EQ(detect.Item0().MD5, MD5ToString(MD5OfString(BigContent('w'))));
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(Check("s", kDefaultScanOptions, detect), crWhiteListed);
  // Without the white-list bit the MD5 stage finds the record.
  EXPECT_EQ(Check("w", kDefaultScanOptions & ~kOptWhiteList, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okThreat);
}

TEST_F(CheckerTest, CheckedList) {
  kvtest::WriteFile(dir / "f", "some content");
  TDetect detect;
  // Recorded only with bit 0x2000; consulted unless bit 0x1000.
  EXPECT_EQ(Check("f", kDefaultScanOptions, detect), crChecked);
  // Still crChecked, because the first call did not ask for recording; a clean result alone does
  // not enter the list.
  EXPECT_EQ(Check("f", kDefaultScanOptions, detect), crChecked);
  // This is the call that records the file, so the next one can answer crAlreadyChecked. The order
  // of these calls is the test.
  EXPECT_EQ(Check("f", kDefaultScanOptions | kOptRecordClean, detect), crChecked);
  EXPECT_EQ(Check("f", kDefaultScanOptions, detect), crAlreadyChecked);
  EXPECT_EQ(Check("f", kDefaultScanOptions | kOptIgnoreCheckedList, detect), crChecked);
  // Five checks of the same file leave a single entry.
  EXPECT_EQ(checker.CountChecked(), 1);
  // The name is compared lower-cased.
  std::string lower = (dir / "f").string();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The key is the file size plus the digest of the lower-cased full path: "some content" is 12
  // bytes long. False means that the pair is already in the list.
  EXPECT_FALSE(checker.isNewFile(12, MD5OfString(lower)));
}

TEST_F(CheckerTest, CheckedListStopsGrowingAt50000) {
  TMD5Digest d{};
  // Sizes run from 1 to 50010 and the names from "0" to "50009", so every call offers a distinct
  // entry although d is shared.
  for (int i = 0; i < 50010; ++i) checker.AddCheckedList(i + 1, d, MD5OfString(std::to_string(i)));
  EXPECT_EQ(checker.CountChecked(), 50000);
  // The first 50000 entries are kept and later ones dropped, rather than old ones being replaced:
  // size 1 is still known, while size 50010 counts as new.
  EXPECT_FALSE(checker.isNewFile(1, MD5OfString("0")));
  EXPECT_TRUE(checker.isNewFile(50010, MD5OfString("50009")));
}

TEST_F(CheckerTest, StreamWithoutNameUsesItsContentDigest) {
  db.AMD->Assign({RecOf("in memory", "12000000")});
  TMemoryStream stream(kvtest::Bytes("in memory"));
  TDetect detect;
  int events = 0;
  uint8_t r = checker.Check(stream, detect, kDefaultScanOptions, nullptr,
                            [&](TChecker&, TDetect& d) {
                              ++events;
                              // The event receives the caller's own TDetect, not a copy, so a
                              // handler sees the same items that the caller reads afterwards.
                              EXPECT_EQ(&d, &detect);
                            },
                            "");
  EXPECT_EQ(r, crChecked);
  EXPECT_EQ(detect.Item0().Kind, okThreat);
  EXPECT_EQ(events, 1);
}

TEST_F(CheckerTest, EmptyObjectStillCallsTheEvent) {
  TMemoryStream stream;
  TDetect detect;
  int events = 0;
  EXPECT_EQ(checker.Check(stream, detect, kDefaultScanOptions, nullptr,
                          [&](TChecker&, TDetect&) { ++events; }, "x"),
            crEmpty);
  // A handler that counts objects can rely on being called for empty ones too.
  EXPECT_EQ(events, 1);
}

#ifndef _WIN32
TEST_F(CheckerTest, FifoIsNotOpened) {
  // Opening a FIFO for reading normally blocks until a writer appears. None exists here, so a
  // checker that opened it could hang instead of returning crError.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  TDetect detect;
  EXPECT_EQ(Check("fifo", kDefaultScanOptions, detect), crError);
}
#endif

TEST(Detect, AddKeepsTheWorstVerdictInItemZero) {
  TDetect detect;
  auto member = std::make_unique<TDetectItem>();
  member->Kind = okThreat;
  member->ThreatName = "A";
  member->IndexMask.type_b = 5;
  // Item 0 starts clean, so the first threat added is copied up into it. Add takes ownership, and
  // member is null after the move.
  detect.Add(std::move(member));
  EXPECT_EQ(detect.Item0().ThreatName, "A");
  auto lower = std::make_unique<TDetectItem>();
  lower->Kind = okThreat;
  lower->ThreatName = "B";
  lower->IndexMask.type_b = 3;
  detect.Add(std::move(lower));
  EXPECT_EQ(detect.Item0().ThreatName, "A");  // type 3 is below item 0's 5
  // Item 0 itself plus the two added members; the one that lost the comparison is kept in the
  // list.
  EXPECT_EQ(detect.List.size(), 3u);

  auto other = std::make_unique<TDetect>();
  other->Item0().Kind = okThreat;
  other->Item0().ThreatName = "C";
  // Gives the other TDetect two items. Adding it as a whole appends both behind the single item of
  // clean, hence the size of 3 below.
  other->AddNewItem();
  TDetect clean;
  clean.Add(std::move(other));
  EXPECT_EQ(clean.Item0().ThreatName, "C");
  EXPECT_EQ(clean.List.size(), 3u);
}

TEST_F(CheckerTest, Md5HitsCarryThePlatformOfTheImage) {
  // The rows share one record mask, so the family part of the name stays "Trojan" and just the
  // platform varies. A PE32+ image gives Win64; for 32-bit images subsystem 1 (native) gives WinNT
  // and 3 (console) gives Win32.
  struct Case {
    bool plus;
    uint16_t subsystem;
    const char* name;
    const char* platform;
  } cases[] = {{true, 2, "Trojan.Win64.Gen.bot", "Win64"},
               {false, 1, "Trojan.WinNT.Gen.bot", "WinNT"},
               {false, 3, "Trojan.Win32.Gen.bot", "Win32"}};
  for (const auto& c : cases) {
    kvtest::PeLayout layout;
    layout.plus = c.plus;
    layout.subsystem = c.subsystem;
    layout.size_of_headers = 0x400;
    layout.sections = {kvtest::Section(".text", 0x1000, 0x200, kvtest::PeBytes(0x200, 0x90))};
    auto image = kvtest::BuildPe(layout);
    std::string content(image.begin(), image.end());
    // The record must be made from the image of this pass, since a changed header field changes
    // the digest of the whole file.
    db.AMD->Assign({RecOf(content, "12000000")});
    kvtest::WriteFile(dir / "img.exe", content);
    TDetect detect;
    EXPECT_EQ(Check("img.exe", kDefaultScanOptions, detect), crChecked);
    EXPECT_EQ(detect.Item0().ThreatName, c.name);
    EXPECT_EQ(checker.GetPlatform(dir / "img.exe"), c.platform);
  }
}

namespace {
// A minimal shell link whose link info names `target` as its local base path.
std::string LinkTo(const std::string& target) {
  // The fixed header is 0x4C bytes long and starts with its own size, followed by the class
  // identifier at offset 4 and the flags at offset 20.
  kvtest::PeBytes b(0x4C, 0);
  kvtest::Put32(b, 0, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::memcpy(b.data() + 4, clsid, 16);
  kvtest::Put32(b, 20, 0x2);  // has link info
  // The link info has its own 0x1C-byte header. Its offsets count from the start of the link info,
  // not of the file, so the path placed right behind the header is at 0x1C.
  kvtest::PeBytes li(0x1C, 0);
  kvtest::Put32(li, 4, 0x1C);
  kvtest::Put32(li, 8, 1);
  kvtest::Put32(li, 16, 0x1C);
  li.insert(li.end(), target.begin(), target.end());
  li.push_back(0);
  // Taken before the next byte is pushed, so it is the offset of an empty suffix string. For the
  // 21-character "C:\\Windows\\absent.exe" that is 28 + 21 + 1 = 50, and the total size written
  // below becomes 51.
  kvtest::Put32(li, 24, static_cast<uint32_t>(li.size()));
  li.push_back(0);
  // Must come last, because the size covers both strings and their terminators.
  kvtest::Put32(li, 0, static_cast<uint32_t>(li.size()));
  b.insert(b.end(), li.begin(), li.end());
  return std::string(b.begin(), b.end());
}
}  // namespace

TEST_F(CheckerTest, ShortcutsTakeTheirTargetsVerdict) {
  db.AMD->Assign({RecOf(kvtest::Eicar(), "0200000000000001")});
  kvtest::WriteFile(dir / "eicar.com", kvtest::Eicar());
  kvtest::WriteFile(dir / "to-eicar.lnk", LinkTo((dir / "eicar.com").string()));
  // A target that cannot be found must not turn the shortcut into an error: it stays checked and
  // clean.
  kvtest::WriteFile(dir / "to-nowhere.lnk", LinkTo("C:\\Windows\\absent.exe"));
  kvtest::WriteFile(dir / "self.lnk", LinkTo((dir / "self.lnk").string()));
  TDetect detect;
  EXPECT_EQ(Check("to-eicar.lnk", kDefaultScanOptions, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okThreat);
  EXPECT_EQ(detect.Item0().ThreatName, "Risk.U.Gen.bot");
  // With the shortcut bit off the link is judged by its own bytes, which match no record.
  EXPECT_EQ(Check("to-eicar.lnk", kDefaultScanOptions & ~kOptShortcut, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(Check("to-nowhere.lnk", kDefaultScanOptions, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(Check("self.lnk", kDefaultScanOptions, detect), crChecked);  // ends: bounded depth
  EXPECT_EQ(detect.Item0().Kind, okClean);
}

namespace {

// Makes repeatable bytes that differ by seed, so the parts of an image get different digests. The
// shift term breaks the pattern that would otherwise repeat every 256 bytes: with seed 1, byte 0
// is 1, and byte 32 is 97 ^ 1 = 96.
kvtest::PeBytes Filled(size_t n, uint8_t seed) {
  kvtest::PeBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 5));
  return b;
}

// Keeps the parts beside the finished file, so that a test can compute the digest of one section
// or icon without parsing the image again.
struct Image {
  kvtest::PeBytes bytes;
  kvtest::PeBytes text, data, icon;
};

// An EXE with two sections (the second over 1 KiB), an icon and version texts.
Image TestImage() {
  Image img;
  img.text = Filled(0x800, 1);
  img.data = Filled(0x600, 2);
  img.icon = Filled(2000, 3);
  auto version = kvtest::VersionResource({{u"CompanyName", u"Bad Corp"}, {u"ProductName", u"Dropper"}});
  // Resource types 16, 14 and 3 are version, icon group and icon. The group entry must name the
  // icon's id 1 and its 2000 bytes. Resource data is addressed by RVA, so 0x3000 has to agree with
  // the .rsrc section and resource_rva below.
  auto rsrc = kvtest::BuildResourceSection(
      {{{16, 1}, version}, {{14, 1}, kvtest::IconGroup({{1, 2000}})}, {{3, 1}, img.icon}}, 0x3000);
  kvtest::PeLayout layout;
  layout.size_of_headers = 0x400;
  layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, img.text),
                   kvtest::Section(".data", 0x2000, 0x1000, img.data),
                   kvtest::Section(".rsrc", 0x3000, static_cast<uint32_t>(rsrc.size()), rsrc)};
  layout.resource_rva = 0x3000;
  layout.resource_size = static_cast<uint32_t>(rsrc.size());
  img.bytes = kvtest::BuildPe(layout);
  return img;
}

TMD5Rec RecOfBytes(const kvtest::PeBytes& b, const char* mask) {
  return RecOf(std::string(b.begin(), b.end()), mask);
}

}  // namespace

TEST_F(CheckerTest, PeStagesNameTheirDetections) {
  const Image img = TestImage();
  kvtest::WriteFile(dir / "img.exe", std::string(img.bytes.begin(), img.bytes.end()));
  // Returns item 0 by value because the TDetect ends with the call.
  auto check = [&](uint32_t options, bool want_file_info = true) {
    TDetect detect;
    detect.WantFileInfo = want_file_info;
    EXPECT_EQ(Check("img.exe", options, detect), crChecked);
    return detect.Item0();
  };
  // The number appears in the threat name as four hex digits: 0xAB gives "00AB" and 0 gives
  // "0000". Types 18 and 16 are 0x12 and 0x10, named Trojan and Virus below.
  auto fuzzy_mask = [](uint8_t type, uint16_t number, uint8_t kind) {
    TIndexMask m;
    m.type_b = type;
    m.reserved_w0 = number;
    m.detectID_b = kind;  // fuzzy entries carry their kind in the identifier
    return m;
  };
  TFuzzyHash section, whole;
  FuzzyHashBuffer(img.data.data(), img.data.size(), section);
  FuzzyHashBuffer(img.bytes.data(), img.bytes.size(), whole);

  // One record for one stage; the name it gives, and the option bit without
  // which the image is clean.
  struct Case {
    const char* stage;
    std::function<void()> load;
    const char* name;
    uint32_t bit;
  } cases[] = {
      {"section MD5", [&] { db.ASMD->Assign({RecOfBytes(img.data, "12000000")}); }, "Trojan.Win32.Gen.bot!s2",
       kOptDeep},
      {"icon", [&] { db.RICO->Assign({RecOfBytes(img.icon, "08000000")}); }, "Adware.Win32.Gen.bot!i",
       kOptIconName},
      {"name and company", [&] { db.NACO->Assign({RecOf("DropperBad Corp", "0B000000")}); },
       "Spy.Win32.Gen.bot!n", kOptIconName},
      {"section fuzzy hash",
       [&] { db.FH->Section().Add(section.block, section.hash1, section.hash2, 100, fuzzy_mask(18, 0xAB, 4)); },
       "Trojan.Win32.Gen.00AB.bot!fs2", kOptDeep},
      {"whole-file fuzzy hash",
       [&] { db.FH->General().Add(whole.block, whole.hash1, whole.hash2, 100, fuzzy_mask(16, 0, 2)); },
       "Virus.Win32.Gen.0000.bot!ff", kOptFuzzy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    c.load();
    const auto item = check(kDefaultScanOptions);
    EXPECT_EQ(item.ThreatName, c.name);
    EXPECT_EQ(item.Kind, okThreat);
    // The digest reported is that of the whole file, whichever stage made the detection and
    // whatever part its record describes.
    EXPECT_EQ(item.MD5, MD5ToString(MD5OfBuffer(img.bytes.data(), img.bytes.size())));
    ASSERT_TRUE(item.FileInfo);
    EXPECT_NE(item.FileInfo->ToString().find("\"name\":\"Dropper\""), std::string::npos);
    EXPECT_NE(item.FileInfo->ToString().find("\"ric\""), std::string::npos);
    // The record costs a second read of the image: only a caller that asks
    // gets it; the verdict and digest are the same without.
    const auto plain = check(kDefaultScanOptions, false);
    EXPECT_EQ(plain.ThreatName, item.ThreatName);
    EXPECT_EQ(plain.MD5, item.MD5);
    EXPECT_FALSE(plain.FileInfo);
    EXPECT_EQ(check(kDefaultScanOptions & ~c.bit).Kind, okClean);
    // Empties the tables between cases; a record left over could supply the name in the next case,
    // or keep the image detected when its bit is off.
    for (auto* t : {db.SMD.get(), db.ASMD.get(), db.RICO.get(), db.NACO.get()}) t->Clear();
    db.FH->General().Clear();
    db.FH->Section().Clear();
    EXPECT_EQ(check(kDefaultScanOptions).Kind, okClean);  // the record was what found it
  }
}

TEST_F(CheckerTest, BrokenExecutablesAreSuspiciousOnlyWhenAsked) {
  kvtest::PeLayout layout;
  // Overrides the count in the header while a section is still laid out, so the file has its
  // normal contents but claims to have no sections.
  layout.number_of_sections = 0;
  layout.sections = {kvtest::Section(".text", 0x1000, 0x200, Filled(0x200, 1))};
  auto image = kvtest::BuildPe(layout);
  kvtest::WriteFile(dir / "broken.exe", std::string(image.begin(), image.end()));
  TDetect detect;
  // Two bits decide together: reporting must be switched on and the suppressing bit must be off.
  // The later checks change one of them at a time and expect a clean result.
  const uint32_t with_broken = (kDefaultScanOptions & ~kOptNoBrokenDetection) | kOptReportBroken;
  EXPECT_EQ(Check("broken.exe", with_broken, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okSuspicious);
  EXPECT_EQ(detect.Item0().ThreatName, "Broken Executable (PE file contains no sections)");
  EXPECT_EQ(Check("broken.exe", kDefaultScanOptions | kOptReportBroken, detect), crChecked);  // 0x200 set
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(Check("broken.exe", kDefaultScanOptions & ~kOptNoBrokenDetection, detect), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);  // no 0x4000
}

TEST_F(CheckerTest, SectionLayoutSignatures) {
  // Three sections: .text, .rdata (raw size 0x200) and UPX0.
  kvtest::PeLayout layout;
  layout.size_of_headers = 0x400;
  layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, Filled(0x200, 1)),
                   kvtest::Section(".rdata", 0x2000, 0x1000, Filled(0x200, 2)),
                   kvtest::Section("UPX0", 0x3000, 0x1000, Filled(0x200, 3))};
  auto image = kvtest::BuildPe(layout);
  kvtest::WriteFile(dir / "packed.exe", std::string(image.begin(), image.end()));
  // An entry line reads count:name!rawsize|...:number. A size of -1 fits any, and a trailing *
  // matches by prefix. In the first case .rdata has 0x200 = 512 raw bytes and UPX0 fits UP*, so
  // signature 5 is named. In the last case signature 9 differs from the image just in the case of
  // .TEXT, and 10 is the one reported.
  struct Case {
    const char* entry;
    const char* name;  // "" for no detection
  } cases[] = {
      {"3:.text!-1|.rdata!512|UP*!-1:5\n", "Mal/Fraud!se-5"},
      {"3:.text!-1|.rdata!4096|UP*!-1:5\n", ""},          // wrong raw size
      {"2:.text!-1|.rdata!-1:6\n", ""},                   // wrong section count
      {"3:.text!-1|.rdata!x|UPX0!-1:7\n", "Mal/Fraud!se-7"},  // size not a number: any
      {"3:.text!-1|.rdata!-1:8\n", ""},                   // parts do not match the count
      {"short\n3:.TEXT!-1|.rdata!-1|UPX0!-1:9\n3:.text!-1|.rdata!-1|U*!-1:10\n", "Mal/Fraud!se-10"},
  };
  for (const auto& c : cases) {
    TMemoryStream s(kvtest::Bytes(c.entry));
    // Load replaces the earlier signatures; otherwise the match from the first case would show up
    // in the cases that expect none.
    db.SeSi->Load(s);
    TDetect detect;
    EXPECT_EQ(Check("packed.exe", kDefaultScanOptions, detect), crChecked) << c.entry;
    EXPECT_EQ(detect.Item0().ThreatName, c.name) << c.entry;
  }
  // One malformed line (no signature number) is tolerated; two fail the entry.
  TMemoryStream one(kvtest::Bytes("3:a!1|b!2|c!3:x\n3:.text!-1|.rdata!-1|UPX0!-1:11\n"));
  db.SeSi->Load(one);
  // The tolerated line is still counted, so two lines give 2.
  EXPECT_EQ(db.SeSi->Count(), 2);
  TMemoryStream two(kvtest::Bytes("3:a!1|b!2|c!3:x\n3:a!1|b!2|c!3\n"));
  EXPECT_THROW(db.SeSi->Load(two), std::exception);
}

TEST_F(CheckerTest, BytePatternsFirstRecordIsAHitLikeAnyOther) {
  const Image img = TestImage();
  kvtest::WriteFile(dir / "img.exe", std::string(img.bytes.begin(), img.bytes.end()));
  auto hex = [](const kvtest::PeBytes& b, size_t n) {
    std::string s;
    // Two upper-case digits per byte, high half first.
    for (size_t i = 0; i < n; ++i) s += "0123456789ABCDEF"[b[i] >> 4], s += "0123456789ABCDEF"[b[i] & 15];
    return s;
  };
  // The low byte of the mask, 2A, is the 42 in "!ep-42". The image's entry point is at the start
  // of .text, so the pattern is the first six bytes made by Filled with seed 1: 0184078A0D90.
  const std::string ep = "1200002A:3:EP+0:" + hex(img.text, 6) + "\n";
  // Cannot match, since the code at the entry point begins with 01. Placed twice before ep it
  // moves the hit from record 0 to record 2, and the outcome must not change.
  const std::string miss = "12000007:3:EP+0:00000000\n";
  struct Case {
    std::string entry;
    uint32_t options;
    const char* name;
  } cases[] = {
      {ep, kDefaultScanOptions, "Trojan.Win32.Gen.bot!ep-42"},  // record 0
      {miss + miss + ep, kDefaultScanOptions, "Trojan.Win32.Gen.bot!ep-42"},
      {miss, kDefaultScanOptions, ""},
      {ep, kDefaultScanOptions & ~kOptDeep, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TMemoryStream s(kvtest::Bytes(c.entry));
    db.AVS->Load(s);
    TDetect detect;
    detect.WantFileInfo = true;
    EXPECT_EQ(Check("img.exe", c.options, detect), crChecked);
    EXPECT_EQ(detect.Item0().ThreatName, c.name);
    EXPECT_EQ(detect.Item0().Kind, *c.name ? okThreat : okClean);
    // The record of a detection has every digest, also those no table needed.
    if (*c.name) {
      ASSERT_TRUE(detect.Item0().FileInfo);
      // No section record is loaded here, so finding the .text digest in the record shows that it
      // was computed for the report alone.
      const std::string text_md5 = MD5ToString(MD5OfBuffer(img.text.data(), img.text.size()));
      EXPECT_NE(detect.Item0().FileInfo->ToString().find(text_md5), std::string::npos);
      EXPECT_NE(detect.Item0().FileInfo->ToString().find("\"fuz\":{\"size\":\""), std::string::npos);
    }
  }
}

namespace {
// Stands in for a file system with alternate streams: every file or folder
// has the streams ":zone:$DATA" and ":evil:$DATA", stored on the Linux file
// system as files whose names end in those texts.
bool TwoStreams(const std::filesystem::path&, std::vector<std::string>* names) {
  // The list is optional: with a null pointer the caller just gets the answer true. The order of
  // the names matters, as the test expects events in it.
  if (names) *names = {":zone:$DATA", ":evil:$DATA"};
  return true;
}
}  // namespace

TEST_F(CheckerTest, AlternateStreamsAreCheckedOneByOne) {
  db.MD->Assign({RecOf(kvtest::Eicar(), "12000000")});
  // The file and the folder first: on Windows the names below are their
  // streams.
  kvtest::WriteFile(dir / "a.txt", "plain text");
  std::filesystem::create_directory(dir / "d");
  for (const char* base : {"a.txt", "d"}) {
    kvtest::WriteFile(dir / (std::string(base) + ":zone:$DATA"), "[ZoneTransfer]\nZoneId=3\n");
    kvtest::WriteFile(dir / (std::string(base) + ":evil:$DATA"), kvtest::Eicar());
  }

  // Copies the fields it needs during the event, because the TDetect handed over is a reference to
  // an object that run destroys.
  struct Seen {
    std::string name;
    bool ads;
    TObjectKind kind;
  };
  std::vector<Seen> seen;
  TChecker::OnChecked on = [&](TChecker&, TDetect& d) {
    seen.push_back({std::filesystem::path(d.Item0().FileName).filename().string(), d.Item0().ADStream,
                    d.Item0().Kind});
  };
  TChecker with_streams(db, &TwoStreams);
  // Captured by reference in run, so reassigning it later switches the same lambda to the checker
  // that sees streams.
  TChecker* current = &checker;
  auto run = [&](const char* base, uint32_t options) {
    seen.clear();
    TDetect detect;
    // The checked list is ignored so that repeated runs on the same names are really checked every
    // time.
    return current->Check(dir / base, detect, options | kOptIgnoreCheckedList, nullptr, on);
  };

  // The local file system reports no streams: the file alone.
  EXPECT_EQ(run("a.txt", kDefaultScanOptions), crChecked);
  ASSERT_EQ(seen.size(), 1u);

  current = &with_streams;
  EXPECT_EQ(run("a.txt", kDefaultScanOptions), crChecked);
  // One event for the file itself, then one per stream in the order listed. The result code speaks
  // for the whole call; the threat in a stream is seen through its own event.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "a.txt");
  EXPECT_FALSE(seen[0].ads);
  EXPECT_EQ(seen[1].name, "a.txt:zone:$DATA");
  EXPECT_TRUE(seen[1].ads);
  EXPECT_EQ(seen[1].kind, okClean);
  EXPECT_EQ(seen[2].name, "a.txt:evil:$DATA");
  EXPECT_EQ(seen[2].kind, okThreat);

  // Leaves out the file's own content, so just the two streams are reported.
  EXPECT_EQ(run("a.txt", kDefaultScanOptions | kOptStreamsOnly), crChecked);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(run("a.txt", kDefaultScanOptions & ~kOptStreams), crChecked);
  EXPECT_EQ(seen.size(), 1u);

  // A folder is accepted only for its streams; its own content is empty.
  // (Wine keeps no streams on folders: there the folder's cannot be made.)
  if (!std::filesystem::exists(dir / "d:evil:$DATA")) GTEST_SKIP() << "no streams on folders here";
  EXPECT_EQ(run("d", kDefaultScanOptions), crChecked);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].kind, okThreat);
  // Without stream checking a folder has nothing to check: the call fails, and in contrast to an
  // empty object no event is made.
  EXPECT_EQ(run("d", kDefaultScanOptions & ~kOptStreams), crError);
  EXPECT_TRUE(seen.empty());
}

// One checker shared by several threads: every clean file is recorded once
// and recognised afterwards, whichever thread checked it.
TEST_F(CheckerTest, SharedCheckerKeepsItsCheckedListConsistent) {
  constexpr int kThreads = 4, kFiles = 150;
  // The 600 files have distinct names, and each holds its own number as text, so no file is empty.
  for (int i = 0; i < kThreads * kFiles; ++i) kvtest::WriteFile(dir / ("f" + std::to_string(i)), std::to_string(i));
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop changes it while threads run. Each thread
  // gets its own range: t = 2 checks files 300 to 449, so no file is checked twice in this phase.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t * kFiles; i < (t + 1) * kFiles; ++i) {
        // The result object is local to the thread; just the checker and the atomic counter are
        // shared.
        TDetect d;
        if (Check("f" + std::to_string(i), kDefaultScanOptions | kOptRecordClean, d) == crChecked) ++checked;
      }
    });
  // All threads must have finished before the counts are compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(checked.load(), kThreads * kFiles);
  EXPECT_EQ(checker.CountChecked(), kThreads * kFiles);
  // The second pass does not record, so crAlreadyChecked can come just from entries made by the
  // threads. A lost or damaged entry would show up here with its file number.
  for (int i = 0; i < kThreads * kFiles; ++i) {
    TDetect d;
    ASSERT_EQ(Check("f" + std::to_string(i), kDefaultScanOptions, d), crAlreadyChecked) << i;
  }
}
