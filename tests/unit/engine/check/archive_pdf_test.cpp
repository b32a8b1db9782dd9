#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/check/archive_checker.h"
#include "engine/check/checker.h"
#include "engine/check/pdf_checker.h"
#include "engine/db/database.h"
#include "lib/stream.h"
#include "tests/support/archive_writer.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using namespace kv;
using kvtest::Member;

namespace {

constexpr const char* kEicarName = "Risk.U.Gen.bot";  // no name index loaded

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : checker(db) { db.MD->Assign({kvtest::RecOf(kvtest::Eicar(), "0200000000000001")}); }

  // Checks dir/name with the default options plus archives; records every
  // object the event reports.
  uint8_t Check(const std::string& name, const std::string& bytes, uint32_t options = kDefaultScanOptions,
                const TChecker::FileMask* mask = nullptr, const CancelToken& cancel = {}) {
    kvtest::WriteFile(dir / name, bytes);
    seen.clear();
    detect = TDetect();
    return checker.Check(
        dir / name, detect, options | kOptArchives | kOptIgnoreCheckedList, mask,
        [&](TChecker&, TDetect& d) { seen.push_back(d.Item0().FileName); }, cancel);
  }
  std::string Path(const std::string& name) { return (dir / name).string(); }
  std::vector<std::string> DetectedNames() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < detect.List.size(); ++i)
      if (detect.List[i]->Kind != okClean) out.push_back(detect.List[i]->FileName);
    return out;
  }

  kvtest::TempDir dir;
  TkvbDB db;
  TChecker checker;
  TDetect detect;
  std::vector<std::string> seen;
};

std::string ZipOf(const std::vector<Member>& m) { return kvtest::BuildArchive("zip", m); }

}  // namespace

TEST_F(ArchiveTest, MembersAreCheckedAndMergedUnderTheArchivePath) {
  const std::string zip = ZipOf({{"dir/", "", true}, {"dir/eicar.com", kvtest::Eicar()}, {"b.txt", "clean"}});
  EXPECT_EQ(Check("a.zip", zip), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okThreat);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
  ASSERT_EQ(detect.List.size(), 2u);  // item 0 and the detected member
  EXPECT_EQ(detect.List[1]->FileName, Path("a.zip") + "\\dir/eicar.com");
  EXPECT_TRUE(detect.List[1]->Archived);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("a.zip") + "\\dir/eicar.com", Path("a.zip") + "\\b.txt",
                                            Path("a.zip")}));
  // The archive itself carries the digest and record of a detection.
  EXPECT_EQ(detect.Item0().MD5.size(), 32u);

  // Without the archive bit the ZIP is only a file.
  detect = TDetect();
  EXPECT_EQ(checker.Check(dir / "a.zip", detect, kDefaultScanOptions | kOptIgnoreCheckedList, nullptr, nullptr),
            crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
}

TEST_F(ArchiveTest, FormatsAndSignatures) {
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t result;
    TObjectKind kind;
  } cases[] = {
      {"empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), crChecked, okClean},
      {"a.7z", kvtest::BuildArchive("7zip", {{"x.bin", "abc"}, {"e.com", kvtest::Eicar()}}), crChecked, okThreat},
      {"solid.7z", kvtest::BuildArchive("7zip-solid", {{"x.bin", std::string(5000, 'x')}, {"e.com", kvtest::Eicar()}}),
       crChecked, okThreat},
      {"truncated.zip", ZipOf({{"e.com", kvtest::Eicar()}}).substr(0, 60), crError, okClean},
      {"garbage.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(100, 'z'), crError, okClean},
      {"fake.rar", "Rar!" + std::string(100, 'r'), crError, okClean},
      {"fake.cab", "MSCF" + std::string(100, 'c'), crError, okClean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.name, c.bytes), c.result);
    EXPECT_EQ(detect.Item0().Kind, c.kind);
  }
  TArchiveChecker::TArchiveClass cls;
  EXPECT_TRUE(TArchiveChecker::ClassOf(0x28635349, cls));  // "ISc("
  EXPECT_EQ(cls, TArchiveChecker::TArchiveClass::Cab);
  EXPECT_FALSE(TArchiveChecker::ClassOf(0x00905A4D, cls));  // "MZ"
}

TEST_F(ArchiveTest, CabinetBuiltWithGcab) {
#ifdef _WIN32
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  ASSERT_EQ(std::system("command -v gcab >/dev/null 2>&1"), 0) << "gcab is missing: scripts/setup.sh installs it";
  kvtest::WriteFile(dir / "e.com", kvtest::Eicar());
  const std::string cmd = "cd '" + dir.path().string() + "' && gcab -c -z t.cab e.com >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string cab(std::filesystem::file_size(dir / "t.cab"), '\0');
  std::ifstream(dir / "t.cab", std::ios::binary).read(cab.data(), static_cast<std::streamsize>(cab.size()));
  EXPECT_EQ(Check("t.cab", cab), crChecked);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("t.cab") + "\\e.com"}));
}

TEST_F(ArchiveTest, SelectionLimitsAndNesting) {
  const TChecker::FileMask exe = {".EXE"};
  EXPECT_EQ(Check("m.zip", ZipOf({{"a.txt", kvtest::Eicar()}, {"b.exe", kvtest::Eicar()}}), kDefaultScanOptions, &exe),
            crChecked);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("m.zip") + "\\b.exe"}));

  // Over 16 MiB with the size cap: skipped silently (and never extracted).
  const std::string big(16777217, '\0');
  EXPECT_EQ(Check("big.zip", ZipOf({{"big.bin", big}, {"e.com", kvtest::Eicar()}}), kDefaultScanOptions | kOptSizeCap),
            crChecked);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("big.zip") + "\\e.com", Path("big.zip")}));

  // A ZIP inside a ZIP is checked as a file, not opened.
  const std::string inner = ZipOf({{"e.com", kvtest::Eicar()}});
  EXPECT_EQ(Check("outer.zip", ZipOf({{"inner.zip", inner}})), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("outer.zip") + "\\inner.zip", Path("outer.zip")}));

  // Java and Android packages are files: the MD5 stage sees the whole file.
  db.MD->Assign({kvtest::RecOf(inner, "0200000000000001")});
  EXPECT_EQ(Check("app.jar", inner), crChecked);
  EXPECT_EQ(detect.List.size(), 1u);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
}

TEST_F(ArchiveTest, ArchiveAppendedToAnExecutable) {
  kvtest::PeLayout layout;
  kvtest::PeBytes text(0x200, 0x90);
  layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, text)};
  const auto pe = kvtest::BuildPe(layout);
  const std::string sfx = std::string(pe.begin(), pe.end()) + ZipOf({{"payload.com", kvtest::Eicar()}});
  EXPECT_EQ(Check("setup.exe", sfx), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("setup.exe") + "\\payload.com"}));
  EXPECT_EQ(Check("library.DlL", sfx), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
}

TEST_F(ArchiveTest, CancelledScanLeavesTheArchiveAtTheNextMember) {
  std::vector<Member> members;
  for (int i = 0; i < 20; ++i) members.push_back({"m" + std::to_string(i) + ".com", kvtest::Eicar()});
  int checked = 0;
  const CancelToken cancel([&] { return checked >= 3; });
  kvtest::WriteFile(dir / "many.zip", ZipOf(members));
  TDetect d;
  EXPECT_EQ(checker.Check(dir / "many.zip", d, kDefaultScanOptions | kOptArchives | kOptIgnoreCheckedList, nullptr,
                          [&](TChecker&, TDetect&) { ++checked; }, cancel),
            crChecked);
  EXPECT_EQ(d.List.size(), 4u);  // item 0 and three members
}

TEST(StatisticChars, ClassesOfBytes) {
  TStatisticChars s;
  for (int c = 0; c < 256; ++c) s.Add(static_cast<uint8_t>(c));
  EXPECT_EQ(s.AllChars(), 256u - 33u);
  EXPECT_EQ(s.Numbers(), 10u);
  // 0x21-0x2F (15), 0x3A-0x40 (7), 0x5B-0x5E (4), 0x60, 0x7B-0x7E (4), 0xB9.
  EXPECT_EQ(s.SpecialChars(), 32u);
  s.AddSpecChar();
  EXPECT_EQ(s.SpecialChars(), 33u);
  TStatisticChars copy(s);
  s.Reset();
  EXPECT_EQ(s.AllChars(), 0u);
  EXPECT_EQ(copy.AllChars(), 224u);
}

TEST(PdfChecker, ScriptFragments) {
  const std::string digits(60, '7');
  struct Case {
    const char* what;
    std::string body;
    bool infected;
  } cases[] = {
      {"digits in /JS", "/JS (" + digits + ")", true},
      {"words in /JS", "/JS (this is only a message for the reader)", false},
      {"punctuation", "/JavaScript (a=[],{},!!;;+-*/)", true},
      {"spaces before the parenthesis", "/JavaScript     (" + digits + ")", true},
      {"a dictionary, not a string", "/JavaScript <<" + digits + ")", false},
      {"lower-case key", "/javascript (" + digits + ")", true},
      {"no end pattern", "/JS (" + digits, false},
      {"nested parentheses", "/JS (f(1) " + digits + ")", true},
      {"stream data not counted", "/JS (abcdefgh endstream " + digits + " stream abcdefgh)", false},
      {"the same without endstream", "/JS (abcdefgh " + digits + " abcdefgh)", true},
      {"escaped quote inside a string", "/JS ('it\\'s' " + digits + ")", true},
      {"script tag", "<script type=x>var a=1234567890123;</script>", true},
      {"script tag with words", "<script>alert hello there</script>", false},
      {"OpenAction", "/OpenAction (" + digits + ")", true},
      // The "/" that ends a failed match starts the next key: the most
      // common shape of a JavaScript action is found.
      {"key right after /JavaScript", "/S /JavaScript /JS (" + digits + ")", true},
      {"the same with words", "/S /JavaScript /JS (this is only a message for the reader)", false},
      {"after a failed script tag", "<scrip/OpenAction (" + digits + ")", true},
      {"a start right after another start", "//JS (" + digits + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream s(kvtest::Bytes("%PDF-1.4\n1 0 obj\n" + c.body + "\nendobj\n"));
    TPDFChecker pdf(s);
    pdf.Run();
    EXPECT_EQ(pdf.Infected(), c.infected);
  }
  TMemoryStream not_pdf(kvtest::Bytes("%PS-\n/JS (" + digits + ")"));
  TPDFChecker p1(not_pdf);
  p1.Run();
  EXPECT_FALSE(p1.Infected());
  TPDFChecker missing(std::filesystem::path("/nonexistent/file.pdf"));
  missing.Run();
  EXPECT_FALSE(missing.Infected());
}

TEST_F(ArchiveTest, PdfStageNamesExploitsUpToItsSizeLimit) {
  const std::string pdf = "%PDF-1.4\n/JS (" + std::string(60, '7') + ")\n";
  EXPECT_EQ(Check("x.pdf", pdf), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, "PDF.Exploit.JS");
  EXPECT_EQ(detect.Item0().Kind, okThreat);
  EXPECT_EQ(Check("x.pdf", pdf, kDefaultScanOptions & ~kOptPDF), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(Check("big.pdf", pdf + std::string(524288, ' ')), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  // Inside an archive the member's own bytes are scanned.
  EXPECT_EQ(Check("docs.zip", ZipOf({{"x.pdf", pdf}})), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, "PDF.Exploit.JS");
}

// A member whose data is damaged ends the archive with 64; the members
// checked before it keep their detections.
TEST_F(ArchiveTest, DamagedMemberEndsTheArchiveButKeepsEarlierResults) {
  std::string zip = ZipOf({{"first.com", kvtest::Eicar()}, {"second.bin", std::string(4000, 'q')}});
  // Damage the second member's compressed data (after its local header).
  const size_t second = zip.find("second.bin");
  ASSERT_NE(second, std::string::npos);
  for (size_t i = second + 10; i < second + 40; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x55);
  EXPECT_EQ(Check("damaged.zip", zip), crError);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("damaged.zip") + "\\first.com"}));
}

namespace {
// A stream that claims more bytes than it delivers: a file that shrank while
// it was being checked.
class ShrinkingStream final : public TStream {
 public:
  explicit ShrinkingStream(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()) * 2; }
  int64_t Position() const override { return pos_; }
  void Seek(int64_t p) override { pos_ = p; }
  size_t Read(void* buffer, size_t count) override {
    if (pos_ >= static_cast<int64_t>(bytes_.size())) return 0;
    const size_t n = std::min(count, bytes_.size() - static_cast<size_t>(pos_));
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};
}  // namespace

TEST_F(ArchiveTest, FilesThatShrinkWhileCheckedEndCleanly) {
  kvtest::PeLayout layout;
  layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, kvtest::PeBytes(0x800, 0x90))};
  const auto pe = kvtest::BuildPe(layout);
  db.AVS->Assign({ParseVirusRec("12000001:1:EP+0:90909090")});
  for (const std::string& bytes :
       {std::string(pe.begin(), pe.end()), ZipOf({{"e.com", kvtest::Eicar()}}), std::string(70000, 'x')}) {
    ShrinkingStream stream(bytes);
    TDetect d;
    const uint8_t r = checker.Check(stream, d, kDefaultScanOptions | kOptArchives | kOptIgnoreCheckedList, nullptr,
                                    nullptr, "shrinking.bin");
    EXPECT_TRUE(r == crChecked || r == crError) << int{r};
  }
}

// Option 0x40000: containers made by the usual Debian tools are opened like
// the four archive formats, their members named under the container's path;
// without the bit each one is only a file.
TEST_F(ArchiveTest, OtherContainersMadeByDebianTools) {
#ifdef _WIN32
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  for (const char* tool : {"genisoimage", "tar", "cpio", "ar", "gzip", "bzip2", "xz", "zstd", "lzip"}) {
    const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: scripts/setup.sh --tests installs it";
  }
  std::filesystem::create_directories(dir / "src/sub");
  kvtest::WriteFile(dir / "src/sub/eicar.com", kvtest::Eicar());
  kvtest::WriteFile(dir / "src/readme.txt", "clean");
  struct Case {
    const char* name;
    const char* make;  // run in the test folder; src/ holds the members
    const char* member;
  } cases[] = {
      {"disk.iso", "genisoimage -quiet -J -R -o disk.iso src", "sub/eicar.com"},
      {"plain9660.iso", "genisoimage -quiet -o plain9660.iso src", "SUB/EICAR.COM"},  // names as stored
      {"a.tar", "tar -C src -cf a.tar sub readme.txt", "sub/eicar.com"},
      {"a.tar.gz", "tar -C src -czf a.tar.gz sub", "sub/eicar.com"},
      {"a.tar.bz2", "tar -C src -cjf a.tar.bz2 sub", "sub/eicar.com"},
      {"a.tar.xz", "tar -C src -cJf a.tar.xz sub", "sub/eicar.com"},
      {"a.tar.zst", "tar -C src --zstd -cf a.tar.zst sub", "sub/eicar.com"},
      {"a.tar.lz", "tar -C src --lzip -cf a.tar.lz sub", "sub/eicar.com"},
      {"newc.cpio", "cd src && printf 'sub/eicar.com\\n' | cpio -o -H newc --quiet > ../newc.cpio", "sub/eicar.com"},
      {"odc.cpio", "cd src && printf 'sub/eicar.com\\n' | cpio -o -H odc --quiet > ../odc.cpio", "sub/eicar.com"},
      {"lib.a", "cd src/sub && ar qc ../../lib.a eicar.com", "eicar.com"},
      {"e.com.gz", "gzip -c src/sub/eicar.com > e.com.gz", "e.com"},
      {"e.com.bz2", "bzip2 -c src/sub/eicar.com > e.com.bz2", "e.com"},
      {"e.com.xz", "xz -c src/sub/eicar.com > e.com.xz", "e.com"},
      {"e.com.lzma", "xz --format=lzma -c src/sub/eicar.com > e.com.lzma", "e.com"},
      {"e.com.zst", "zstd -q -c src/sub/eicar.com > e.com.zst", "e.com"},
      {"e.com.lz", "lzip -c src/sub/eicar.com > e.com.lz", "e.com"},
      {"stream.bin", "gzip -c src/sub/eicar.com > stream.bin", "stream.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "cd '" + dir.path().string() + "' && " + c.make;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.make;
    const std::string bytes = kvtest::ReadFile(dir / c.name);
    EXPECT_EQ(Check(c.name, bytes, kDefaultScanOptions | kOptOtherContainers), crChecked);
    EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
    EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path(c.name) + "\\" + c.member}));
    EXPECT_EQ(Check(c.name, bytes), crChecked);
    EXPECT_EQ(detect.Item0().Kind, okClean);
    EXPECT_EQ(seen, (std::vector<std::string>{Path(c.name)}));
  }
}

// Files that are not containers go on through the pipeline as they are, and
// hostile containers end as the four archive formats do.
TEST_F(ArchiveTest, OtherContainersEdges) {
#ifdef _WIN32
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  const uint32_t other = kDefaultScanOptions | kOptOtherContainers;
  std::string gz;
  {
    std::filesystem::create_directories(dir / "x");
    kvtest::WriteFile(dir / "x/e.com", kvtest::Eicar());
    const std::string cmd = "cd '" + dir.path().string() + "/x' && gzip -n e.com && tar -czf t.tgz e.com.gz";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    gz = kvtest::ReadFile(dir / "x/e.com.gz");
  }
  // A plain file is taken by the raw reader only: it is not a container.
  EXPECT_EQ(Check("plain.com", kvtest::Eicar(), other), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
  EXPECT_EQ(detect.List.size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("plain.com")}));
  EXPECT_EQ(Check("text.txt", "just words\n", other), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("text.txt")}));
  // Bytes that merely start like a container (binary cpio's magic) and then
  // do not read are not one either.
  EXPECT_EQ(Check("magic.bin", std::string("\xC7\x71", 2) + std::string(40, 'q'), other), crChecked);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("magic.bin")}));

  // A compressed tar that breaks off is damaged, as a damaged archive is;
  // the members read before the break keep their results. One that breaks
  // off before its first block decompresses is checked as a plain file.
  {
    const std::string cmd = "cd '" + dir.path().string() +
                            "/x' && head -c 300000 /dev/urandom > noise.bin && tar -czf long.tgz e.com.gz noise.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  db.MD->Assign({kvtest::RecOf(kvtest::Eicar(), "0200000000000001"), kvtest::RecOf(gz, "0200000000000001")});
  const std::string long_tgz = kvtest::ReadFile(dir / "x/long.tgz");
  EXPECT_EQ(Check("cut.tgz", long_tgz.substr(0, long_tgz.size() * 2 / 3), other), crError);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("cut.tgz") + "\\e.com.gz"}));
  // A compressed stream that breaks off, even before its first block
  // decompresses, is a damaged container, not a plain file (its signature
  // is there); so is one whose data are junk.
  EXPECT_EQ(Check("cut.gz", gz.substr(0, gz.size() / 2), other), crError);
  EXPECT_EQ(seen.back(), Path("cut.gz"));
  EXPECT_EQ(Check("junk.gz", std::string("\x1F\x8B\x08\x00", 4) + std::string(60, 'j'), other), crError);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  db.MD->Assign({kvtest::RecOf(kvtest::Eicar(), "0200000000000001")});

  // Depth: a compressed stream inside a tar.gz is a member, checked as a
  // file and not opened again.
  EXPECT_EQ(Check("t.tgz", kvtest::ReadFile(dir / "x/t.tgz"), other), crChecked);
  EXPECT_EQ(detect.Item0().Kind, okClean);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("t.tgz") + "\\e.com.gz", Path("t.tgz")}));

  // A container whose members are clean is checked as the file it is, so it
  // cannot hide its own digest.
  const std::string clean_tar = kvtest::ReadFile(dir / "x/t.tgz");
  db.MD->Assign({kvtest::RecOf(clean_tar, "0200000000000001")});
  EXPECT_EQ(Check("known.tgz", clean_tar, other), crChecked);
  EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
  EXPECT_EQ(detect.List.size(), 1u);

  // An executable is never offered to the container readers (its own stages
  // and the appended-archive stage read it), even when a tar follows it.
  EXPECT_EQ(Check("tool.exe", "MZ" + std::string(600, '\0') + clean_tar, other), crChecked);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("tool.exe")}));

  // A decompression bomb: the member stops one block past the size cap and
  // is passed over; memory stays at the cap.
  {
    const std::string cmd = "cd '" + dir.path().string() + "' && head -c 20000000 /dev/zero | gzip -c > zeros.gz";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  EXPECT_EQ(Check("zeros.gz", kvtest::ReadFile(dir / "zeros.gz"), other | kOptSizeCap), crChecked);
  EXPECT_EQ(seen, (std::vector<std::string>{Path("zeros.gz")}));
}

// Containers that are cut or damaged, made with Debian's own tools: each is
// damaged (64), and the test file that the tools themselves still extract
// from it is found. Payloads of a few bytes matter most here: the archive
// library's own decoders drop their last 64 KiB block when a stream breaks
// off, which once hid them completely.
TEST_F(ArchiveTest, DamagedContainersAreDamagedAndWhatTheyHoldIsChecked) {
#ifdef _WIN32
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  for (const char* tool : {"tar", "gzip", "bzip2", "xz", "zstd", "lzip", "dd", "head"}) {
    const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: scripts/setup.sh --tests installs it";
  }
  std::filesystem::create_directories(dir / "src");
  kvtest::WriteFile(dir / "src/e.com", kvtest::Eicar());
  kvtest::WriteFile(dir / "src/readme.txt", "clean");
  {
    const std::string cmd = "cd '" + dir.path().string() + "' && head -c 300000 /dev/urandom > src/noise.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  struct Case {
    const char* name;
    const char* make;    // run in the test folder; src/ holds the members
    const char* member;  // the member found, "" for none
  } cases[] = {
      // Single compressed streams whose trailer (checksum, sizes) is cut:
      // every byte of the payload is there.
      {"t1.com.gz", "gzip -nc src/e.com | head -c -4 > t1.com.gz", "t1.com"},
      {"t2.com.gz", "gzip -nc src/e.com | head -c -8 > t2.com.gz", "t2.com"},
      {"t3.com.xz", "xz -c src/e.com | head -c -12 > t3.com.xz", "t3.com"},
      {"t4.com.zst", "zstd -q -c src/e.com | head -c -4 > t4.com.zst", "t4.com"},
      {"t5.com.bz2", "bzip2 -c src/e.com | head -c -4 > t5.com.bz2", "t5.com"},
      {"t6.com.lz", "lzip -c src/e.com | head -c -8 > t6.com.lz", "t6.com"},
      // Cut in the data, or before any data: nothing whole to find.
      {"d1.com.gz", "gzip -nc src/e.com | head -c 12 > d1.com.gz", ""},
      {"d2.com.xz", "xz -c src/e.com | head -c 30 > d2.com.xz", ""},
      {"d3.com.lzma", "xz --format=lzma -c src/e.com | head -c 20 > d3.com.lzma", ""},
      {"d4.bin.gz", "cat src/e.com src/noise.bin | gzip -nc | head -c 150000 > d4.bin.gz", ""},
      // Compressed tars cut short: the test file before the cut is found.
      {"c1.tgz", "tar -C src -czf - e.com | head -c -8 > c1.tgz", "e.com"},
      {"c2.txz", "tar -C src -cJf - e.com | head -c -12 > c2.txz", "e.com"},
      {"c3.tar.zst", "tar -C src --zstd -cf - e.com | head -c -4 > c3.tar.zst", "e.com"},
      {"c4.tgz", "tar -C src -czf - e.com noise.bin 2>/dev/null | head -c 120000 > c4.tgz", "e.com"},
      {"c5.tar.bz2", "tar -C src -cf - e.com noise.bin | bzip2 -1 2>/dev/null | head -c 150000 > c5.tar.bz2", "e.com"},
      {"c6.tar", "tar -C src -cf - e.com noise.bin 2>/dev/null | head -c 100000 > c6.tar", "e.com"},
      // A tar whose first header's checksum is wrong: tar itself skips to
      // the next header and extracts the test file.
      {"h1.tar", "tar -C src -cf h1.tar readme.txt e.com && printf 9 | dd of=h1.tar bs=1 seek=148 conv=notrunc 2>/dev/null",
       "e.com"},
      {"h2.tgz",
       "tar -C src -cf h2.tar readme.txt e.com && printf 9 | dd of=h2.tar bs=1 seek=148 conv=notrunc 2>/dev/null && "
       "gzip -n h2.tar && mv h2.tar.gz h2.tgz",
       "e.com"},
  };
  const uint32_t other = kDefaultScanOptions | kOptOtherContainers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "cd '" + dir.path().string() + "' && " + c.make;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.make;
    const std::string bytes = kvtest::ReadFile(dir / c.name);
    EXPECT_EQ(Check(c.name, bytes, other), crError);
    if (*c.member) {
      EXPECT_EQ(detect.Item0().ThreatName, kEicarName);
      EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path(c.name) + "\\" + c.member}));
    } else {
      EXPECT_EQ(detect.Item0().Kind, okClean);
    }
  }
  // The same tools' intact output reads whole.
  {
    const std::string cmd = "cd '" + dir.path().string() + "' && tar -C src -czf ok.tgz e.com noise.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  EXPECT_EQ(Check("ok.tgz", kvtest::ReadFile(dir / "ok.tgz"), other), crChecked);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("ok.tgz") + "\\e.com"}));
}

// Each container may give so many bytes in all: a few kilobytes of sparse
// members could otherwise be worth gigabytes of checking. Past the budget
// the container is too large (2), not cut silently; what came before keeps
// its results.
TEST_F(ArchiveTest, ContainersStopAtTheirBudget) {
#ifdef _WIN32
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  std::filesystem::create_directories(dir / "src");
  kvtest::WriteFile(dir / "src/e.com", kvtest::Eicar());
  {
    const std::string cmd = "cd '" + dir.path().string() +
                            "/src' && for i in 1 2 3 4; do truncate -s 700K s$i; done && "
                            "tar --sparse -cJf ../sparse.txz e.com s1 s2 s3 s4 && tar -cf ../plain.tar e.com s1 s2";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const std::string sparse = kvtest::ReadFile(dir / "sparse.txz");
  EXPECT_LT(sparse.size(), 4096u);
  const uint32_t other = kDefaultScanOptions | kOptOtherContainers;
  EXPECT_EQ(checker.ContainerBudget(), kContainerBudget);
  EXPECT_EQ(Check("sparse.txz", sparse, other), crChecked);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("sparse.txz") + "\\e.com"}));

  // 2 MiB: the third sparse member passes it.
  ASSERT_TRUE(checker.SetContainerBudget(2 << 20));
  EXPECT_EQ(Check("sparse.txz", sparse, other), crTooLarge);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("sparse.txz") + "\\e.com"}));
  EXPECT_EQ(seen, (std::vector<std::string>{Path("sparse.txz") + "\\e.com", Path("sparse.txz") + "\\s1",
                                            Path("sparse.txz") + "\\s2", Path("sparse.txz")}));
  // Within it, whatever the kind of container.
  EXPECT_EQ(Check("plain.tar", kvtest::ReadFile(dir / "plain.tar"), other), crChecked);
  ASSERT_TRUE(checker.SetContainerBudget(1 << 20));
  EXPECT_EQ(Check("plain.tar", kvtest::ReadFile(dir / "plain.tar"), other), crTooLarge);
  EXPECT_EQ(Check("b.zip", ZipOf({{"a.bin", std::string(800000, 'a')}, {"b.bin", std::string(800000, 'b')}})),
            crTooLarge);
  // A compressed stream's decoding counts too; where the budget cuts it is
  // no damage.
  {
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && head -c 3000000 /dev/zero | gzip -c > z.bin.gz && head -c 600000 /dev/urandom > "
                            "src/r1 && head -c 600000 /dev/urandom > src/r2 && tar -C src -czf r.tgz e.com r1 r2";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  EXPECT_EQ(Check("z.bin.gz", kvtest::ReadFile(dir / "z.bin.gz"), other), crTooLarge);
  EXPECT_EQ(Check("r.tgz", kvtest::ReadFile(dir / "r.tgz"), other), crTooLarge);
  EXPECT_EQ(DetectedNames(), (std::vector<std::string>{Path("r.tgz") + "\\e.com"}));
  EXPECT_FALSE(checker.SetContainerBudget(0));
  EXPECT_EQ(checker.ContainerBudget(), 1 << 20);
}

TEST(CompressedStreamMemberName, DropsFolderAndCompressionExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.exe.gz", "a.exe"},        {"/x/y/B.EXE.XZ", "B.EXE"},   {"C:\\d\\f.zst", "f"},
      {"mail/doc.pdf.bz2", "doc.pdf"}, {"p.lzma", "p"},           {"q.tar.lz", "q.tar"},
      {"old.Z", "old"},             {"noext", "noext"},           {"data.bin", "data.bin"},
      {"/tmp/.gz", ".gz"},          {"a.tgz", "a.tgz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TArchiveChecker::CompressedStreamMemberName(in), out) << in;
}
