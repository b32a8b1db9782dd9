// Wine registry text files: every value form read, escapes that survive a
// write and a read, files that come back byte for byte, links, damaged
// lines skipped for reading and never written over.
#include "platform/offline/wine_registry.h"

#include <gtest/gtest.h>

#include "lib/str_utils.h"
#include "platform/offline/hive.h"
#include "tests/support/test_util.h"

namespace pf = kv::platform;
namespace fs = std::filesystem;
using pf::RegType;
using pf::WineRegistryFile;

namespace {

// Backslashes are doubled in the file and doubled again in the C++ literal, so four here are one
// separator in the registry path. The key names in the tests below follow the same rule.
const std::string kHeader = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=win64\n\n";

// A gtest ASSERT cannot be used in a function that returns a value, so a failed parse is reported
// here and handed back as null; callers assert on it before use. Passing writable as true is
// stricter, since a damaged line then fails the parse.
std::shared_ptr<WineRegistryFile> ParseOrFail(const std::string& text, bool writable = false) {
  std::string error;
  auto reg = WineRegistryFile::Parse(text, "test.reg", writable, error);
  EXPECT_TRUE(reg) << error;
  return reg;
}

// Gives the bytes as the registry holds them: low byte first, then a two-byte terminator. u"A"
// becomes 41 00 00 00. For a multi-string this terminator is the one that closes the list, the
// text bringing the NUL after each item itself.
std::vector<uint8_t> Utf16Z(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

// Each line gets a file of its own, so one form that fails to parse cannot disturb the next.
TEST(WineRegistry, ReadsEveryValueForm) {
  struct Case {
    const char* line;
    std::string name;
    RegType type;
    std::vector<uint8_t> data;
  };
  // Raw literals show the lines as they stand in the file. The multi-string's length is passed as
  // 8, since its constructor would otherwise stop at the first NUL. A dword is stored low byte
  // first: deadbeef gives ef be ad de. An octal escape takes at most three digits, so
  // "\101\1012\7" reads as 'A', 'A', '2' and a bell.
  const Case cases[] = {
      {R"("Plain"="C:\\Program Files\\a \"b\".exe")", "Plain", RegType::kString,
       Utf16Z(u"C:\\Program Files\\a \"b\".exe")},
      {R"(@="default")", "", RegType::kString, Utf16Z(u"default")},
      {R"("Empty"="")", "Empty", RegType::kString, Utf16Z(u"")},
      {R"("Exp"=str(2):"%SystemRoot%\\x.dll")", "Exp", RegType::kExpandString, Utf16Z(u"%SystemRoot%\\x.dll")},
      {R"("Multi"=str(7):"one\0two\0")", "Multi", RegType::kMultiString, Utf16Z(std::u16string(u"one\0two\0", 8))},
      {R"("Count"=dword:deadbeef)", "Count", RegType::kDword, {0xef, 0xbe, 0xad, 0xde}},
      {R"("Blob"=hex:01,02,ff)", "Blob", RegType::kBinary, {1, 2, 0xff}},
      {R"("NoData"=hex:)", "NoData", RegType::kBinary, {}},
      {R"("Q"=hex(b):01,00,00,00,00,00,00,80)", "Q", RegType::kQword, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {R"("Odd"=hex(ffff0007):2a)", "Odd", static_cast<RegType>(0xffff0007u), {0x2a}},
      {R"("Escaped"="\x00e9t\xe9 \t\n\001x\a")", "Escaped", RegType::kString, Utf16Z(u"\u00e9t\u00e9 \t\n\001x\a")},
      {"\"Utf8\"=\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"", "Utf8", RegType::kString, Utf16Z(u"\u00e9t\u00e9 \U0001F600")},
      {"\"Latin1\"=\"caf\xe9\"", "Latin1", RegType::kString, Utf16Z(u"caf\u00e9")},  // not UTF-8: byte as is
      {R"("Octal"="\101\1012\7")", "Octal", RegType::kString, Utf16Z(u"AA2\a")},
      {R"("Quote\"d"="x")", "Quote\"d", RegType::kString, Utf16Z(u"x")},
      {"\"Long\"=hex:01,02,\\\n  03,04,\\\n  05", "Long", RegType::kBinary, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto reg = ParseOrFail(kHeader + "[Key] 1\n" + c.line + "\n");
    ASSERT_TRUE(reg) << c.line;
    // A line that could not be read would be skipped with a warning, so an empty warning shows
    // that the form was understood.
    EXPECT_EQ(reg->Warning(), "") << c.line;
    // The file spells it "Key": lookup ignores case. A result of 0 means there is no such key.
    const auto key = reg->Find("key");
    ASSERT_NE(key, 0u) << c.line;
    const auto v = reg->Value(key, c.name);
    ASSERT_TRUE(v) << c.line;
    EXPECT_EQ(v->name, c.name) << c.line;
    EXPECT_EQ(v->type, c.type) << c.line;
    EXPECT_EQ(v->data, c.data) << c.line;
  }
}

TEST(WineRegistry, WhatWasReadIsWrittenBackByteForByte) {
  // Parents without blocks of their own, a key met first as a parent and
  // then with its block, metadata, a link, wrapped hex, Windows line ends.
  const std::string text = kHeader +
                           "[Software\\\\Classes\\\\*\\\\shellex] 1797217990\n#time=1dd8b790c4868aa\n\n"
                           "[Software\\\\Classes] 1797217990\n#time=1dd8b790c4868ab\n#class=\"x\"\n@=\"c\"\n\n"
                           "[Software\\\\Wow6432Node\\\\Classes] 1797217983\n#time=1dd8b79085047a4\n#link\n"
                           "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,\\\n  65,00\n\n"
                           "[System\\\\Select] 1797217990\r\n\"Current\"=dword:00000001\r\n";
  // Opened as writable, which also shows that none of these lines counts as damaged.
  auto reg = ParseOrFail(text, true);
  ASSERT_TRUE(reg);
  // Nothing was changed, so the output must equal the input, including the block order, the
  // wrapped hex and the mix of "\n" and "\r\n" line ends.
  EXPECT_EQ(reg->Serialize(), text);
}

// Writes through one object and reads through another, then looks at the text itself. The round
// trip alone would pass with any format the reader and writer agree on.
TEST(WineRegistry, ChangesSurviveAWriteAndARead) {
  kvtest::TempDir dir;
  const fs::path file = dir / "system.reg";
  ASSERT_TRUE(WineRegistryFile::CreateEmpty(file, "REGISTRY\\Machine").ok);
  // Names and texts that need every kind of escape.
  const std::vector<pf::RegValue> values = {
      pf::RegStringValue("Tool", "\"C:\\Program Files\\Tool\\tool.exe\" /q"),
      pf::RegStringValue("", "default"),
      pf::RegStringValue("Ünïcödé \"quoted\" [x]", "a\tb\nc\x01" "7 \xc3\xa9" "a \xf0\x9f\x98\x80 \xe4\xb8\xad" "1"),
      pf::RegStringValue("Expand", "%APPDATA%\\x.exe", true),
      pf::RegDwordValue("Count", 0x80000001),
      {"Multi", RegType::kMultiString, Utf16Z(std::u16string(u"a\0b\0", 4))},
      {"Blob", RegType::kBinary, std::vector<uint8_t>(100, 0xab)},
      {"ShortDword", RegType::kDword, {1, 2}},
      {"Unterminated", RegType::kString, {'a', 0}},
      {"Odd", static_cast<RegType>(0xffff0007u), {0x2a}},
      {"None", RegType::kNone, {}},
  };
  const std::string key = "Software\\Vendor [x]\\Run";
  {
    std::string error;
    auto reg = WineRegistryFile::Open(file, true, error);
    ASSERT_TRUE(reg) << error;
    // The missing parents are made along the way. The path is plain here: its brackets are escaped
    // in the file, not by the caller.
    const auto node = reg->CreateKey(key);
    ASSERT_NE(node, 0u);
    // Some texts put a hex digit right after a character that may be escaped: written short, \x1
    // before "7" would read back as 0x17. "ShortDword" has two bytes instead of four and
    // "Unterminated" lacks its NUL, so neither the dword form nor the quoted form could hold them
    // unchanged.
    for (const auto& v : values) ASSERT_TRUE(reg->SetValue(node, v)) << v.name;
    ASSERT_TRUE(reg->CreateKey("Software\\Vendor [x]\\Empty"));
    // The object goes out of scope after this, so what is found below comes from the file and not
    // from memory.
    ASSERT_TRUE(reg->Commit().ok);
  }
  std::string error;
  auto reg = WineRegistryFile::Open(file, true, error);
  ASSERT_TRUE(reg) << error;
  EXPECT_EQ(reg->Warning(), "");
  const auto node = reg->Find("SOFTWARE\\vendor [X]\\run");
  ASSERT_NE(node, 0u);
  // Equal counts show that no value was lost, merged with another or added; the loop then compares
  // names, types and bytes.
  EXPECT_EQ(reg->ValueNames(node).size(), values.size());
  for (const auto& v : values) {
    const auto back = reg->Value(node, v.name);
    ASSERT_TRUE(back) << v.name;
    EXPECT_EQ(back->name, v.name);
    EXPECT_EQ(back->type, v.type) << v.name;
    EXPECT_EQ(back->data, v.data) << v.name;
  }
  EXPECT_NE(reg->Find("Software\\Vendor [x]\\Empty"), 0u);  // a key with nothing in it still exists
  // Name order is expected, although Run was created before Empty.
  EXPECT_EQ(reg->SubKeyNames(reg->Find("Software\\Vendor [x]")), (std::vector<std::string>{"Empty", "Run"}));
  // Written as Wine writes it: a time on each new key, long hex wrapped.
  const std::string text = kvtest::ReadFile(file);
  // The brackets inside the name carry a backslash, as a bare ']' would end the key's name early.
  EXPECT_NE(text.find("[Software\\\\Vendor \\[x\\]\\\\Run] "), std::string::npos) << text;
  EXPECT_NE(text.find("\n#time="), std::string::npos);
  // The top bit is set in this number, so it would come out wrong if it were handled as signed.
  EXPECT_NE(text.find("\"Count\"=dword:80000001\n"), std::string::npos);
  EXPECT_NE(text.find("\"Expand\"=str(2):\"%APPDATA%\\\\x.exe\"\n"), std::string::npos);
  // The 100 bytes do not fit one line: a line ends in a comma and a backslash, and the next goes
  // on after two blanks.
  EXPECT_NE(text.find(",\\\n  ab,"), std::string::npos);
}

TEST(WineRegistry, DeletingKeysAndValues) {
  // B has no block of its own in this text and exists just as the parent of C and D, which matters
  // once both are gone.
  auto reg = ParseOrFail(kHeader + "[A\\\\B\\\\C] 1\n\"v\"=\"1\"\n\n[A\\\\B\\\\D] 1\n\"w\"=\"2\"\n\"x\"=\"3\"\n", true);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->DeleteValue(reg->Find("A\\B\\D"), "absent"));
  // The value is stored as "w": deleting ignores case, as finding does. The absent name above
  // returns false and changes nothing.
  EXPECT_TRUE(reg->DeleteValue(reg->Find("A\\B\\D"), "W"));
  EXPECT_EQ(reg->ValueNames(reg->Find("A\\B\\D")), std::vector<std::string>{"x"});
  // The root is refused, so a caller cannot empty the whole file with one call.
  EXPECT_FALSE(reg->DeleteKey(reg->Root()));
  EXPECT_TRUE(reg->DeleteKey(reg->Find("A\\B\\C")));
  EXPECT_TRUE(reg->DeleteKey(reg->Find("A\\B\\D")));
  EXPECT_EQ(reg->Find("A\\B\\C"), 0u);
  // B, which only held the deleted keys, stays as an empty key of its own.
  auto back = ParseOrFail(reg->Serialize());
  // Parsed again from the written text, because B still being in memory would not show that it
  // gets a block in the file.
  ASSERT_TRUE(back);
  EXPECT_NE(back->Find("A\\B"), 0u);
  EXPECT_TRUE(back->SubKeyNames(back->Find("A\\B")).empty());
  EXPECT_EQ(back->Find("A\\B\\D"), 0u);
}

TEST(WineRegistry, LinksInsideTheFileAreFollowed) {
  // Builds a link's block. The key's own name must come escaped as in the file, while the target
  // is plain text, since it is stored as hex. The bytes have no terminator, and the target must
  // not be empty, because the last comma is cut off.
  auto link = [](const std::string& from, const std::u16string& to) {
    std::string hex;
    for (char16_t c : to) {
      char buf[8];
      // One character gives "5c,00," for a backslash: six characters and the NUL, which fit the
      // buffer of 8.
      std::snprintf(buf, sizeof buf, "%02x,%02x,", c & 0xff, c >> 8);
      hex += buf;
    }
    hex.pop_back();
    return "[" + from + "] 1\n#link\n\"SymbolicLinkValue\"=hex(6):" + hex + "\n\n";
  };
  // Targets are full registry paths, while keys in the file are relative to the header's
  // REGISTRY\Machine, so that part has to be matched and removed. One target spells it "Registry",
  // which shows that case does not matter.
  auto reg = ParseOrFail(kHeader + "[Software\\\\Classes\\\\Wow6432Node\\\\CLSID\\\\{1}] 1\n@=\"x\"\n\n" +
                         link("Software\\\\Wow6432Node\\\\Classes", u"\\Registry\\Machine\\Software\\Classes\\Wow6432Node") +
                         link("Loop\\\\A", u"\\REGISTRY\\Machine\\Loop\\B") + link("Loop\\\\B", u"\\REGISTRY\\Machine\\Loop\\A") +
                         link("Away", u"\\REGISTRY\\User\\S-1\\Software"));
  ASSERT_TRUE(reg);
  const auto target = reg->Find("Software\\Classes\\Wow6432Node\\CLSID\\{1}");
  ASSERT_NE(target, 0u);
  // The link replaces the first three parts of the path with its target, and the rest, CLSID\{1},
  // is looked up from there. Both paths give the same key, so a change through one is seen through
  // the other.
  EXPECT_EQ(reg->Find("Software\\Wow6432Node\\Classes\\CLSID\\{1}"), target);
  EXPECT_EQ(reg->Find("Loop\\A\\anything"), 0u);  // a loop of links ends
  EXPECT_NE(reg->Find("Away"), 0u);               // another file's key: the link key itself
  EXPECT_EQ(reg->Find("Away\\Microsoft"), 0u);
}

// Parses the same text twice, for reading and for writing. A reader can do without a bad line, but
// a writer would drop it from the file for good, so it is refused the file.
TEST(WineRegistry, DamagedLinesAreSkippedForReadingAndNeverWrittenOver) {
  struct Case {
    const char* what;
    std::string body;
    // Counts lines, not mistakes. In the first case the unclosed header costs one line and the
    // value under it another, as it has no key to belong to. The root case costs three: both
    // headers and the value between them.
    size_t skipped;
  };
  const Case cases[] = {
      {"a key that does not close", "[Open\\\\Key 1\n\"v\"=\"x\"\n", 2},
      {"a value before any key", "\"v\"=\"x\"\n[K] 1\n", 1},
      {"a string that does not end", "[K] 1\n\"v\"=\"x\n", 1},
      {"unknown data", "[K] 1\n\"v\"=qword:1\n", 1},
      {"bad hex", "[K] 1\n\"v\"=hex:0g\n", 1},
      {"bad dword", "[K] 1\n\"v\"=dword:\n", 1},
      {"a stray line", "[K] 1\nnonsense\n", 1},
      {"hex cut off at the end", "[K] 1\n\"v\"=hex:01,\\\n", 1},
      {"text after a string", "[K] 1\n\"v\"=\"x\" y\n", 1},
      {"a block for the root", "[] 1\n\"v\"=\"x\"\n[\\\\] 1\n", 3},
  };
  for (const auto& c : cases) {
    // The good block follows the damage directly. For the cut-off hex this means the open
    // continuation must not swallow the "[Good]" line.
    const std::string text = kHeader + c.body + "[Good] 1\n\"g\"=\"ok\"\n";
    std::string error;
    auto reg = WineRegistryFile::Parse(text, "x.reg", false, error);
    ASSERT_TRUE(reg) << c.what << ": " << error;
    EXPECT_NE(reg->Warning().find(std::to_string(c.skipped) + " line(s) could not be read"), std::string::npos)
        << c.what << ": " << reg->Warning();
    EXPECT_TRUE(reg->Value(reg->Find("Good"), "g")) << c.what;  // the rest is read
    // The refusal is a null result with a reason in error.
    EXPECT_FALSE(WineRegistryFile::Parse(text, "x.reg", true, error)) << c.what;
    EXPECT_NE(error.find("not written"), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  // These are refused even for reading. "Version 23" starts with the accepted "Version 2", so
  // comparing just the beginning of the line would let it through.
  for (const char* text : {"", "REGEDIT4\n", "WINE REGISTRY Version 1\n", "WINE REGISTRY Version 23\n"}) {
    EXPECT_FALSE(WineRegistryFile::Parse(text, "x.reg", false, error)) << text;
    EXPECT_NE(error.find("not a Wine registry file"), std::string::npos) << error;
  }
}

TEST(WineRegistry, CommitReplacesTheFileWholeOrNotAtAll) {
  kvtest::TempDir dir;
  const fs::path file = dir / "user.reg";
  ASSERT_TRUE(WineRegistryFile::CreateEmpty(file, "REGISTRY\\User\\S-1-5-21-0-0-0-1000").ok);
  std::string error;
  auto reg = WineRegistryFile::Open(file, true, error);
  ASSERT_TRUE(reg) << error;
  // Comes back with single backslashes, as it was given to CreateEmpty.
  EXPECT_EQ(reg->RelativeTo(), "REGISTRY\\User\\S-1-5-21-0-0-0-1000");
  ASSERT_TRUE(reg->SetValue(reg->CreateKey("Environment"), pf::RegStringValue("TEMP", "C:\\t")));
  ASSERT_TRUE(reg->Commit().ok);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary or backup left
  const std::string committed = kvtest::ReadFile(file);
  ASSERT_TRUE(reg->SetValue(reg->Find("Environment"), pf::RegStringValue("TMP", "C:\\t")));
  // The target's folder does not exist, so this write cannot succeed. The change to TMP stays in
  // memory, and the file keeps the bytes of the last good commit.
  EXPECT_FALSE(reg->Commit(dir / "absent-folder" / "user.reg").ok);
  EXPECT_EQ(kvtest::ReadFile(file), committed);
  // Read-only files are not written at all.
  auto reader = WineRegistryFile::Open(file, false, error);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->CreateKey("X"), 0u);
  // The key does exist, so the refusal comes from the read-only mode and not from a failed lookup.
  EXPECT_FALSE(reader->SetValue(reader->Find("Environment"), pf::RegDwordValue("n", 1)));
  EXPECT_FALSE(reader->Commit().ok);
  // Either kind opens through the one door.
  auto any = pf::OpenRegistryFile(file, false, error);
  ASSERT_TRUE(any) << error;
  // The text comes without the terminator that the stored bytes carry.
  EXPECT_EQ(pf::RegValueText(*any->Value(any->Find("environment"), "temp")), "C:\\t");
}
