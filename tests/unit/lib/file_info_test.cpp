/*
 * Compares the JSON helpers' output and the records TFileInfo builds with exact strings or
 * fragments, so member order, number formatting and escaping are part of what is checked. RecordOf
 * is the path for in-memory input: it runs the version step and then the info step on one stream
 * into one object, which is why version members come first in the record. The inputs are plain
 * text, images laid out by BuildPe, and files in a temporary folder for the by-path call. Expected
 * digests are computed from the same bytes the image was built from.
 */
#include <gtest/gtest.h>

#include <regex>

#include "lib/file_info.h"
#include "lib/json_utils.h"
#include "lib/md5.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using namespace kv;

// Non-ASCII text is written as UTF-16 units. F0 9F 98 80 is U+1F600; less 0x10000 that leaves
// 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
TEST(JsonUtils, EscapingRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Windows/x", "C:\\\\Windows\\/x"},
      {"a+b", "a\\u002Bb"},
      {"tab\there\nline\r\f\b", "tab\\there\\nline\\r\\f\\b"},
      {"quote \" stays", "quote \" stays"},
      {"\x01", "\\u0001"},
      {"\x7F", "\\u007F"},
      {"J\xC3\xB6rg", "J\\u00F6rg"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
  EXPECT_EQ(PercentEncode("ab+/c9 \xC3\xB6"), "ab%2B%2Fc9%20%C3%B6");
}

TEST(JsonUtils, PairsAndWriting) {
  TJsonObject o;
  AddJsonPair(&o, "empty", "");
  // An empty value drops the pair unless the fourth argument forces it, so "empty" is absent from
  // the expected text and "forced" is present.
  AddJsonPair(&o, "forced", "", true);
  // The encoding depends on the name: "hash1" comes out percent-encoded as a%2Bb, while "path"
  // gets backslash escapes.
  AddJsonPair(&o, "hash1", "a+b");
  AddJsonPair(&o, "path", "C:\\a \"b\"");
  // A null target has to be tolerated; reaching the next line is the check.
  AddJsonPair(nullptr, "x", "y");
  // The list is flat, name then value, and "gone" disappears because its value is empty.
  o.AddObject("obj", MakeJsonObject({"k", "v", "gone", ""}));
  o.AddArray("arr", {MakeJsonObject({"a", "1"}), TJsonObject()});
  EXPECT_EQ(o.ToString(),
            R"({"forced":"","hash1":"a%2Bb","path":"C:\\a \"b\"","obj":{"k":"v"},"arr":[{"a":"1"},{}]})");
  auto pair = MakeEscapedPair("n", "");
  EXPECT_EQ(pair.second, "");
}

namespace {

// The stream is shared by both steps, so the second must not depend on where the first left the
// position.
std::string RecordOf(const kvtest::PeBytes& bytes, bool include_fuzzy = false) {
  TMemoryStream s(bytes);
  TJsonObject o;
  TFileInfo::CollectFileVersion(s, o);
  TFileInfo::CollectFileInfo(s, o, kDefaultFuzzyLimit, nullptr, include_fuzzy);
  return o.ToString();
}

// i * 131 alone would repeat every 256 bytes; mixing in i >> 7 changes the pattern from one
// 128-byte run to the next.
kvtest::PeBytes Fill(size_t n, uint8_t seed) {
  kvtest::PeBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 7));
  return b;
}

}  // namespace

TEST(FileInfo, TextFile) {
  const std::string text = "just some text\n";
  const std::string md5 = MD5ToString(MD5OfString(text));
  EXPECT_EQ(RecordOf(kvtest::PeBytes(text.begin(), text.end())),
            R"({"md5":{"hash":")" + md5 + R"(","size":"15"},"subs":"Unknown","fuz":{"size":"0"},"pe":"x86","ep":"00","sec":[]})");
  // Handed in with a scanner that already failed on it: "md5" only.
  TMemoryStream s(kvtest::PeBytes(text.begin(), text.end()));
  TPEScanner failed(s);
  TCtx ctx;
  failed.Execute(&ctx);
  ASSERT_TRUE(failed.isError());
  TJsonObject o;
  TFileInfo::CollectFileInfo(s, o, kDefaultFuzzyLimit, &failed, false);
  EXPECT_EQ(o.ToString(), R"({"md5":{"hash":")" + md5 + R"(","size":"15"}})");
}

TEST(FileInfo, ExecutableRecord) {
  kvtest::PeLayout layout;
  layout.size_of_headers = 0x400;
  auto code = Fill(0x1800, 1);
  layout.sections = {kvtest::Section(".textbss", 0x1000, 0x1800, code)};
  // 0x1000 + 0x1800 - 10 is 0x27F6, the "eprva" expected below.
  layout.entry = 0x1000 + 0x1800 - 10;  // 10 bytes can be read at the entry point
  auto image = kvtest::BuildPe(layout);
  const std::string rec = RecordOf(image, true);
  EXPECT_EQ(rec.find("prodver"), std::string::npos);
  EXPECT_EQ(rec.find("\"ric\""), std::string::npos);
  EXPECT_NE(rec.find(R"("subs":"Win32 GUI")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("pe":"x86","epsec":"0","eprva":"000027F6","ibase":"00400000")"), std::string::npos) << rec;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re("ep":"([0-9A-F]*)")re")));
  // Ten readable bytes make 20 hex digits and the field ends with an extra "00", which makes 22.
  // With nothing readable, as in the text file above, "00" is all that remains.
  EXPECT_EQ(m[1].str().size(), 22u);
  EXPECT_EQ(m[1].str().substr(20), "00");
  EXPECT_NE(rec.find(R"("sec":[{"name":".textbs","hash":")" + MD5ToString(MD5OfBuffer(code.data(), code.size()))),
            std::string::npos) << rec;
  // This needs a "+" in the hash of this very image, so changing Fill, its seed or the layout can
  // make it fail.
  EXPECT_NE(rec.find(R"(\u002B)"), std::string::npos);  // the "+" of "fhash"
  EXPECT_NE(rec.find(R"("size":"6144","attr":"60000020"})"), std::string::npos) << rec;
  // hash1/hash2 are percent-encoded: no raw "+" or "/" in the "fuz" object.
  ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re("fuz":\{[^}]*\})re")));
  EXPECT_EQ(m[0].str().find('+'), std::string::npos);
  EXPECT_EQ(m[0].str().find('/'), std::string::npos);
}

TEST(FileInfo, VersionAndIcons) {
  auto version = kvtest::VersionResource({{u"CompanyName", u"Kelvo/Test"},
                                          {u"ProductName", u"Probe"},
                                          {u"FileVersion", u"1.2"},
                                          {u"ProductVersion", u"3.4"}});
  auto icon = Fill(9000, 5);
  // The same resources go into a program and a DLL: the version members and "nac" are expected in
  // both, the icon members in the program alone.
  for (bool dll : {false, true}) {
    // Resource type 16 is version information, 14 an icon group and 3 a single icon. The last
    // argument is the address .rsrc is loaded at and must match the section and resource_rva
    // below.
    auto rsrc = kvtest::BuildResourceSection(
        {{{16, 1}, version}, {{14, 1}, kvtest::IconGroup({{1, 9000}})}, {{3, 1}, icon}}, 0x2000);
    kvtest::PeLayout layout;
    layout.size_of_headers = 0x400;
    if (dll) layout.characteristics = 0x2102;
    layout.sections = {kvtest::Section(".text", 0x1000, 0x1000, Fill(0x200, 2)),
                     kvtest::Section(".rsrc", 0x2000, static_cast<uint32_t>(rsrc.size()), rsrc)};
    layout.resource_rva = 0x2000;
    layout.resource_size = static_cast<uint32_t>(rsrc.size());
    const std::string rec = RecordOf(kvtest::BuildPe(layout));
    // rfind with position 0 tests for a prefix. "nac" hashes the raw product and company names
    // joined, 5 + 10 = 15 bytes, although the company is printed with an escaped slash.
    EXPECT_EQ(rec.rfind(R"({"prodver":"3.4","filever":"1.2","name":"Probe","company":"Kelvo\/Test","nac":{"hash":")" +
                            MD5ToString(MD5OfString("ProbeKelvo/Test")) + R"(","size":"15"})",
                        0),
              0u)
        << rec;
    EXPECT_EQ(rec.find("\"ric\"") != std::string::npos, !dll) << rec;
    EXPECT_EQ(rec.find("\"rfh\"") != std::string::npos, !dll) << rec;
    if (!dll) {
      EXPECT_NE(rec.find(R"("ric":{"hash":")" + MD5ToString(MD5OfBuffer(icon.data(), icon.size())) + R"(","size":"9000"})"),
                std::string::npos);
    }
  }
}

TEST(FileInfo, ByPathForm) {
  kvtest::TempDir dir;
  // A file that cannot be opened gives an empty object, not an exception.
  EXPECT_EQ(TFileInfo::GetFileFullInfoAsJsonString(dir / "absent"), "{}");
  kvtest::WriteFile(dir / "f.txt", "abc");
  EXPECT_EQ(TFileInfo::GetFileFullInfoAsJsonString(dir / "f.txt"),
            R"({"sent":"-1","md5":{"hash":"900150983CD24FB0D6963F7D28E17F72","size":"3"},"subs":"Unknown","fuz":{"size":"0"},"pe":"x86","ep":"00","sec":[]})");
}
