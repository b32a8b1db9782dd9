/*
 * Drives TPEScanner and the resource readers with images assembled in memory, from well-formed to
 * deliberately damaged. The helpers build a layout, BuildPe turns it into bytes, and Execute
 * parses them with a context that carries options in and results out. Digests and entry bytes are
 * compared with the same ranges of the image. Resource tests place a third section behind the two
 * standard ones and read it both through the scanner and directly from the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lib/md5.h"
#include "lib/pe_resources.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"

using namespace kv;
using kvtest::BuildPe;
using kvtest::PeSection;
using kvtest::PeLayout;

namespace {

// A copy of what a failed or finished scan leaves behind, so that it can be looked at after the
// scanner and its stream are gone.
struct Outcome {
  int result;
  std::string message;
  uint8_t detect_id;
};

// Also checks that the code Execute returns is the one ExecuteResult reports later.
Outcome Parse(const kvtest::PeBytes& image, int32_t options = kCtxDetectBroken) {
  TMemoryStream stream(image);
  TPEScanner scanner(stream);
  TCtx ctx;
  ctx.Options = options;
  int r = scanner.Execute(&ctx);
  EXPECT_EQ(r, scanner.ExecuteResult());
  return {r, scanner.MsgError(), ctx.Mask.detectID_b};
}

// The seed shifts the pattern, so buffers with different seeds do not compare equal.
kvtest::PeBytes Code(size_t n, uint8_t seed = 1) {
  kvtest::PeBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// An image parsed: its bytes, the stream over them and the scanner that
// read it, with the context and Execute's answer.
struct Parsed {
  // Members are initialised in the order they are declared, not in the order of this list. image
  // has to stay ahead of stream, and stream ahead of scanner, because each is built from the one
  // before.
  explicit Parsed(kvtest::PeBytes bytes, int32_t options = 0) : image(std::move(bytes)), stream(image), scanner(stream) {
    ctx.Options = options;
    result = scanner.Execute(&ctx);
  }
  kvtest::PeBytes image;
  TMemoryStream stream;
  TPEScanner scanner;
  TCtx ctx;
  int result = 0;
};

// The base layout which the other tests alter. The headers fill 0x400 bytes, so .text lies at file
// offset 0x400 and .data at 0x1C00. In memory .text takes 0x1800 rounded up to 0x2000, which ends
// exactly where .data begins at 0x3000.
PeLayout TwoSections(bool plus = false) {
  PeLayout s;
  s.plus = plus;
  s.size_of_headers = 0x400;
  s.sections = {kvtest::Section(".text", 0x1000, 0x1800, Code(0x1800)),
                kvtest::Section(".data", 0x3000, 0x200, Code(0x200, 7))};
  s.entry = 0x1010;
  return s;
}

}  // namespace

TEST(PEScanner, ParsesAWellFormedImage) {
  for (bool plus : {false, true}) {
    auto layout = TwoSections(plus);
    // The 64-bit base does not fit in 32 bits, so a truncated read would be noticed.
    layout.image_base = plus ? 0x140000000ull : 0x400000;
    auto image = BuildPe(layout);
    TMemoryStream stream(image);
    TPEScanner scanner(stream);
    TCtx ctx;
    ctx.Options = kCtxDetectBroken;
    ASSERT_EQ(scanner.Execute(&ctx), 0) << scanner.MsgError();
    EXPECT_FALSE(scanner.isError()) << scanner.MsgError();
    // The context set no limit; after Execute it holds the default one.
    EXPECT_EQ(ctx.Fuzzy_limit, kDefaultFuzzyLimit);
    EXPECT_EQ(scanner.IsPEPlus(), plus);
    EXPECT_EQ(scanner.ImageBase(), layout.image_base);
    EXPECT_EQ(scanner.FileType(), ftEXE);
    EXPECT_EQ(scanner.SubSystem(), 2);
    ASSERT_EQ(scanner.RealCountSection(), 2u);
    const auto& text = scanner.ExeSections()[0];
    EXPECT_EQ(text.sName, ".text");
    EXPECT_EQ(text.rva, 0x1000u);
    EXPECT_EQ(text.raw, 0x400u);
    EXPECT_EQ(text.rsz, 0x1800u);
    EXPECT_EQ(text.vsz, 0x2000u);  // rounded up to the section alignment
    EXPECT_EQ(text.md5, MD5OfBuffer(image.data() + 0x400, 0x1800));
    EXPECT_EQ(scanner.arrbuf()[0].size(), 0x1800u);
    EXPECT_NE(text.fh.block, 0u);
    // The address 0x1010 is 0x10 into .text, and the section starts at 0x400 in the file, which
    // gives 0x410.
    EXPECT_EQ(scanner.EntryPoint(), 0x410);
    EXPECT_EQ(scanner.RvaSectionNum(), 0);
    // More than 4096 bytes follow the entry point in the file, so the buffer is filled completely.
    EXPECT_EQ(scanner.epsize(), 4096u);
    EXPECT_EQ(0, std::memcmp(scanner.epbuff(), image.data() + 0x410, 4096));
    EXPECT_NE(scanner.FileFuzzyHash().block, 0u);
    EXPECT_EQ(scanner.FileMD5(), MD5OfBuffer(image.data(), image.size()));
  }
}

TEST(PEScanner, MessagesAndResultCodes) {
  // Applies one change to a fresh base layout, so cases do not influence one another.
  auto with = [](auto change) {
    auto layout = TwoSections();
    change(layout);
    return BuildPe(layout);
  };
  kvtest::PeBytes mz_zero(64, 0);
  // The header address at offset 60 stays zero here; the next image sets it to 0xFFFF, far beyond
  // its 64 bytes.
  mz_zero[0] = 'M';
  mz_zero[1] = 'Z';
  kvtest::PeBytes mz_far = mz_zero;
  mz_far[60] = 0xFF;
  mz_far[61] = 0xFF;
  auto bad_sig = BuildPe(TwoSections());
  // BuildPe puts the PE signature at 0x80; this replaces its 'P'.
  bad_sig[0x80] = 'N';
  // Valid first two bytes, but the data ends before offset 60, where the header address would be.
  kvtest::PeBytes short_lfanew = {'M', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};
  // Result, message and detection byte are separate answers and have to be compared separately. An
  // image without sections returns 1 with broken detection on and 0 with it off, yet leaves the
  // same message both times. In the message about a section beyond the end, the offset is hex and
  // the file size decimal: 7168 is 0x1C00, the headers plus .text.
  struct Case {
    const char* name;
    kvtest::PeBytes image;
    int32_t options;
    int result;
    std::string message;
    uint8_t detect_id;
  } cases[] = {
      {"one byte", {'M'}, kCtxDetectBroken, 3, "Can't read DOS signature", 0},
      {"text", {'h', 'e', 'l', 'l', 'o'}, kCtxDetectBroken, 3, "Invalid DOS signature", 0},
      {"short header address", short_lfanew, kCtxDetectBroken, 3, "Can't read new header address", 254},
      {"header address 0", mz_zero, kCtxDetectBroken, 3, "Not a PE file", 0},
      {"header address past the end", mz_far, kCtxDetectBroken, 3, "Probably not a PE file", 0},
      {"NE image", bad_sig, kCtxDetectBroken, 3, "Invalid PE signature (probably NE file)", 0},
      {"no sections", with([](PeLayout& s) { s.number_of_sections = 0; }), kCtxDetectBroken, 1,
       "PE file contains no sections", 254},
      {"no sections, no broken detection", with([](PeLayout& s) { s.number_of_sections = 0; }), 0, 0,
       "PE file contains no sections", 0},
      {"97 sections", with([](PeLayout& s) { s.number_of_sections = 97; }), kCtxDetectBroken, 1,
       "PE file contains 97 sections", 254},
      {"small optional header", with([](PeLayout& s) { s.size_of_optional = 200; }), kCtxDetectBroken, 1,
       "SizeOfOptionalHeader too small", 254},
      {"PE32+ with 224", with([](PeLayout& s) { s.plus = true; s.size_of_optional = 224; }), kCtxDetectBroken, 1,
       "Incorrect SizeOfOptionalHeader for PE32+", 254},
      {"bad magic", with([](PeLayout& s) { s.magic = 0x107; }), 0, 0,
       "Incorrect magic number in optional header", 0},
      {"section alignment 0", with([](PeLayout& s) { s.section_alignment = 0; }), kCtxDetectBroken, 2, "", 0},
      {"section past the end", with([](PeLayout& s) { s.sections[1].pointer_to_raw = 0x100000; s.sections[1].place_data = false; }), kCtxDetectBroken, 1,
       "Broken PE file - Section 1 starts beyond the end of file (Offset@ 100000, Total filesize 7168", 254},
      {"misaligned section", with([](PeLayout& s) { s.sections[1].virtual_address = 0x3010; }), kCtxDetectBroken, 1,
       "VirtualAddress is misaligned", 254},
      {"first section misplaced", with([](PeLayout& s) { s.size_of_headers = 0x200; s.sections[0].virtual_address = 0x2000; s.sections[1].virtual_address = 0x4000; s.entry = 0x2010; }),
       kCtxDetectBroken, 0, "First section is in the wrong place", 0},
      {"sections not contiguous", with([](PeLayout& s) { s.sections[1].virtual_address = 0x4000; }), kCtxDetectBroken, 0,
       "Virtually misplaced section (wrong order, overlapping, non contiguous)", 0},
      {"sign bit in raw size", with([](PeLayout& s) { s.sections[1].size_of_raw = 0x80000000u; }), 0, 1,
       "Found PE values with sign bit set", 0},
      {"sign bit in virtual size", with([](PeLayout& s) { s.sections[1].virtual_size = 0x80000000u; }), 0, 1,
       "Found PE values with sign bit set", 254},
      {"entry point out of file", with([](PeLayout& s) { s.entry = 0x90000; }), kCtxDetectBroken, 1,
       "EntryPoint out of file", 254},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.image, c.options);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(got.detect_id, c.detect_id) << c.name;
  }
  TMemoryStream s(kvtest::PeBytes{'M', 'Z'});
  TPEScanner scanner(s);
  // A null context is answered with a code of its own, before the two-byte image can cause a
  // different error.
  EXPECT_EQ(scanner.Execute(nullptr), -111);
  EXPECT_EQ(scanner.MsgError(), "Execute: ctx = nil");
}

TEST(PEScanner, SectionDetails) {
  // A raw size running past the end of the file is cut to the end.
  {
    auto layout = TwoSections();
    // The header now claims 0x10000 bytes where the file has 0x200.
    layout.sections[1].size_of_raw = 0x10000;
    Parsed p(BuildPe(layout));
    ASSERT_EQ(p.result, kExecuteParsed);
    const auto& data = p.scanner.ExeSections()[1];
    // ursz keeps the value from the header while rsz is the part that exists, and the digest
    // covers only the latter.
    EXPECT_EQ(data.ursz, 0x10000u);
    EXPECT_EQ(data.rsz, p.image.size() - data.raw);
    EXPECT_EQ(data.md5, MD5OfBuffer(p.image.data() + data.raw, data.rsz));
  }
  // Names keep at most 7 characters; an entry point in the headers maps to itself.
  {
    auto layout = TwoSections();
    layout.sections[0].name = ".textbss";
    // 0x100 lies below the first section's address, inside the headers, where file offset and
    // address are the same.
    layout.entry = 0x100;
    Parsed p(BuildPe(layout));
    ASSERT_EQ(p.result, kExecuteParsed);
    EXPECT_EQ(p.scanner.ExeSections()[0].sName, ".textbs");
    EXPECT_EQ(p.scanner.EntryPoint(), 0x100);
  }
}

TEST(PEScanner, FileAlignmentRepairAndFuzzyLimit) {
  auto layout = TwoSections();
  layout.file_alignment = 0x1000;  // raw pointers at 0x400 are multiples of 512 only
  layout.sections[0].pointer_to_raw = 0x400;
  layout.sections[1].pointer_to_raw = 0x1C00;
  {
    Parsed p(BuildPe(layout));
    ASSERT_EQ(p.result, kExecuteParsed);
    // Rounding down to 4096 would give 0 and make the section start at the DOS header.
    EXPECT_EQ(p.scanner.ExeSections()[0].raw, 0x400u);  // aligned to 512, not 4096
  }
  // A file of exactly the limit gets no whole-file fuzzy hash; one byte less does.
  for (size_t size : {size_t{524288}, size_t{524287}}) {
    auto big = BuildPe(TwoSections());
    // The padding lies behind the last section, so the file grows while the headers stay valid.
    big.resize(size, 0x5A);
    Parsed p(std::move(big));
    EXPECT_EQ(p.scanner.FileFuzzyHash().block != 0, size < 524288) << size;
  }
}

namespace {

// Adds .rsrc at 0x4000 behind .data and points the resource directory at it. The data entries
// inside hold addresses, not offsets, so the builder is told 0x4000 as well. Passing another
// directory_rva yields a directory that does not begin where its section does.
kvtest::PeBytes WithResources(bool dll, const std::map<std::pair<uint32_t, uint32_t>, kvtest::PeBytes>& res,
                            uint32_t directory_rva = 0x4000) {
  auto layout = TwoSections();
  if (dll) layout.characteristics = 0x2102;
  auto rsrc = kvtest::BuildResourceSection(res, 0x4000);
  layout.sections.push_back(kvtest::Section(".rsrc", 0x4000, static_cast<uint32_t>(rsrc.size()), rsrc));
  // Keeps .data reaching up to 0x4000, so the sections stay contiguous.
  layout.sections[1].virtual_size = 0x1000;
  layout.resource_rva = directory_rva;
  layout.resource_size = static_cast<uint32_t>(rsrc.size());
  return BuildPe(layout);
}

}  // namespace

// What a caller skips changes only what it skipped: digests taken block by
// block equal those of whole buffers, and kept heads are the sections' starts.
TEST(PEScanner, SkippedWorkLeavesTheRestUnchanged) {
  // The first section is over 3 MiB with an odd tail, so reading in blocks has to handle a last
  // partial one.
  kvtest::PeBytes big(3 * 1024 * 1024 + 123), small(0x3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 7);
  PeLayout layout;
  // 0x1000 + 0x400000 is 0x401000, so the second section follows without a gap.
  layout.sections = {kvtest::Section(".text", 0x1000, 0x400000, big), kvtest::Section(".data", 0x401000, 0x3000, small)};
  const auto image = BuildPe(layout);
  // The scanner works on the stream it was given, so both are returned together. Holding them by
  // pointer keeps the stream's address fixed when the pair moves, and the pair destroys its second
  // member, the scanner, first.
  auto run = [&](uint32_t skip) {
    auto stream = std::make_unique<TMemoryStream>(image);
    auto p = std::make_unique<TPEScanner>(*stream);
    TCtx ctx;
    ctx.Skip = skip;
    EXPECT_EQ(p->Execute(&ctx), 0) << p->MsgError();
    return std::make_pair(std::move(stream), std::move(p));
  };
  // Nothing is skipped here; the other three runs are measured against this one.
  const auto full = run(0);
  const auto heads = run(kKeepSectionHeads);
  const auto lean = run(kSkipSectionMD5 | kSkipSectionFuzzy | kSkipFileFuzzy | kSectionHeadOnly);
  const auto none = run(kSkipSectionMD5 | kSkipSectionFuzzy | kSkipFileFuzzy | kSkipSectionData);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& f = full.second->ExeSections()[i];
    const auto& h = heads.second->ExeSections()[i];
    EXPECT_EQ(f.md5, h.md5);
    EXPECT_EQ(f.md5, MD5OfBuffer(i == 0 ? big.data() : small.data(), i == 0 ? big.size() : small.size()));
    EXPECT_EQ(f.fh.block, h.fh.block);
    EXPECT_EQ(f.fh.hash1, h.fh.hash1);
    EXPECT_EQ(heads.second->arrbuf()[i].size(), kSectionHead);
    // The range is the length of the kept head, so just the start of the full buffer is compared.
    EXPECT_TRUE(std::equal(heads.second->arrbuf()[i].begin(), heads.second->arrbuf()[i].end(),
                           full.second->arrbuf()[i].begin()));
    EXPECT_EQ(lean.second->arrbuf()[i], heads.second->arrbuf()[i]);
    // A skipped digest stays zero instead of holding something partial.
    EXPECT_TRUE(IsZeroDigest(lean.second->ExeSections()[i].md5));
    EXPECT_TRUE(none.second->arrbuf()[i].empty());
  }
  // Without this, the comparison of fuzzy hashes above could be satisfied by two empty ones.
  EXPECT_NE(full.second->ExeSections()[1].fh.block, 0u);  // the small section has a fuzzy hash
  // The entry point bytes do not depend on section data being kept.
  EXPECT_EQ(std::memcmp(full.second->epbuff(), none.second->epbuff(), sizeof full.second->epbuff()), 0);
}

TEST(PEResources, VersionInformationAndNameCompanyDigest) {
  auto version = kvtest::VersionResource({{u"CompanyName", u"Kelvo Test Ltd"},
                                          {u"ProductName", u"Sweeper Probe"},
                                          {u"FileVersion", u"1.2.3.4"},
                                          {u"ProductVersion", u"1.2"}});
  auto image = WithResources(false, {{{16, 1}, version}});
  TMemoryStream stream(image);
  // Reads the resources straight from the stream, with no scanner involved.
  TResourceVersionInfo info(stream);
  ASSERT_TRUE(info.ResourceExists());
  EXPECT_TRUE(info.NoErrors());
  EXPECT_EQ(info.CompanyName(), "Kelvo Test Ltd");
  EXPECT_EQ(info.ProductName(), "Sweeper Probe");
  EXPECT_EQ(info.FileVersion(), "1.2.3.4");
  EXPECT_EQ(info.StringValue(1), "");  // Comments: absent
  EXPECT_EQ(info.LangID(), 0x04E4);
  EXPECT_EQ(info.CharsetID(), 0x0409);

  // Uses the stream the version reader has already moved, so the scan must set its own position.
  TPEScanner scanner(stream);
  TCtx ctx;
  ASSERT_EQ(scanner.Execute(&ctx), kExecuteParsed);
  TMD5Digest d{};
  int32_t size = 0;
  ASSERT_TRUE(scanner.GetMD5NameCompany(d, size));
  // Product comes first and company follows without a separator, 13 + 14 = 27 bytes.
  EXPECT_EQ(d, MD5OfString("Sweeper ProbeKelvo Test Ltd"));
  EXPECT_EQ(size, 27);

  // A DLL gets none; nor does an image whose directory is not at a section start.
  for (auto other : {WithResources(true, {{{16, 1}, version}}), WithResources(false, {{{16, 1}, version}}, 0x4010)}) {
    Parsed p(std::move(other));
    ASSERT_EQ(p.result, kExecuteParsed);
    EXPECT_FALSE(p.scanner.GetMD5NameCompany(d, size));
  }
}

TEST(PEResources, IconGroups) {
  kvtest::PeBytes icon1 = Code(300, 3), icon2 = Code(500, 9);
  auto image = WithResources(false, {{{14, 1}, kvtest::IconGroup({{1, 300}, {2, 500}})},
                                     {{3, 1}, icon1},
                                     {{3, 2}, icon2}});
  TMemoryStream stream(image);
  TPEScanner scanner(stream);
  TCtx ctx;
  ASSERT_EQ(scanner.Execute(&ctx), 0);
  // Icons are not part of Execute; this separate step fills the size, digest and fuzzy hash read
  // below.
  scanner.CalcIcon();
  EXPECT_EQ(scanner.IconSize(), 800);
  // The digest covers the icons' bytes joined in the order the group lists them.
  kvtest::PeBytes joined = icon1;
  joined.insert(joined.end(), icon2.begin(), icon2.end());
  EXPECT_EQ(scanner.IconMD5(), MD5OfBuffer(joined.data(), joined.size()));
  EXPECT_NE(scanner.IconFuzzyHash().block, 0u);

  TResourceIcons icons(stream);
  std::vector<uint8_t> ico;
  ASSERT_TRUE(icons.WriteIconsToStream(&ico));
  // An .ico file has a 6-byte header and 16 bytes per entry: 6 + 32 + 800 = 838.
  EXPECT_EQ(ico.size(), 6 + 16 * 2 + 800u);

  // Sizes adding up to 1 MiB or more: no icon data.
  Parsed huge(WithResources(false, {{{14, 1}, kvtest::IconGroup({{1, 600000}, {2, 600000}})}, {{3, 1}, icon1}}));
  ASSERT_EQ(huge.result, kExecuteParsed);
  huge.scanner.CalcIcon();
  // The sizes stated in the group add up to 1,200,000, above the limit of 1,048,576. The scan
  // itself still succeeds.
  EXPECT_EQ(huge.scanner.IconSize(), 0);
  // An absurd count and a missing icon: no icon data, no failure.
  auto absurd = WithResources(false, {{{14, 1}, kvtest::IconGroup({{1, 300}}, 65535)}, {{3, 1}, icon1}});
  TMemoryStream as(absurd);
  TResourceIcons a(as);
  // The group claims 65535 icons but holds one entry.
  EXPECT_FALSE(a.ResourceExists());
}

TEST(PEResources, DirectoriesThatLoopOrPointOutside) {
  auto version = kvtest::VersionResource({{u"CompanyName", u"X"}});
  auto image = WithResources(false, {{{16, 1}, version}});
  // Headers, .text and .data come first in the file: 0x400 + 0x1800 + 0x200 is 0x1E00.
  const size_t rsrc = 0x400 + 0x1800 + 0x200;  // where BuildPe placed .rsrc
  // The type entry points back at the root: the walk has a fixed depth and ends.
  auto loop = image;
  // A directory header takes 16 bytes and an entry starts with a 4-byte id, so the first entry's
  // target is at 20. The top bit marks a subdirectory and the rest is its offset, here 0, the root
  // itself.
  kvtest::Put32(loop, rsrc + 20, 0x80000000u);
  TMemoryStream ls(loop);
  TResourceVersionInfo li(ls);
  EXPECT_EQ(li.ProductName(), "");
  // The type entry points far outside the file.
  auto outside = image;
  kvtest::Put32(outside, rsrc + 20, 0xFFFFFFF0u);
  TMemoryStream os(outside);
  TResourceVersionInfo oi(os);
  // Any one of these may fail; what must not happen is a company name reported without errors.
  EXPECT_FALSE(oi.ResourceExists() && oi.NoErrors() && !oi.CompanyName().empty());
  // A version block whose length lies.
  auto lying = image;
  // Looks for "VS_" in two-byte characters, the start of the version block's key. Three 16-bit
  // fields precede the key, the length being the first, hence i - 6.
  for (size_t i = rsrc; i + 32 < lying.size(); ++i)
    if (lying[i] == 'V' && lying[i + 2] == 'S' && lying[i + 4] == '_') {
      kvtest::Put16(lying, i - 6, 0xFFFF);
      break;
    }
  TMemoryStream ys(lying);
  TResourceVersionInfo yi(ys);
  EXPECT_EQ(yi.CompanyName(), "");
}
