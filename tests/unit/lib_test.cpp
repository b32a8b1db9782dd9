/*
 * Exercises the base library: MD5, repeating-key XOR, file streams, text helpers, error reports
 * and file inspection. Tests that need files create them in a temporary directory of their own.
 * Missing files are a recurring case, and the answer depends on the interface: TFileStreamReadOnly
 * throws, TFileStreamRead reports end of file and fails its reads, and the TFileUtils calls tested
 * with one return false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/errors.h"
#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/md5.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "tests/unit/test_util.h"

using namespace kv;

// Each vector is checked in both directions: hashing and formatting must give the upper-case text,
// and parsing that text must give the same digest.
TEST(Md5, KnownVectors) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {kvtest::Eicar(), "44D88612FEA8A8F36DE82E1278ABB02F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5ToString(MD5OfString(c.input)), c.digest) << c.input;
    TMD5Digest parsed{};
    ASSERT_TRUE(MD5FromString(c.digest, parsed));
    EXPECT_EQ(parsed, MD5OfString(c.input));
  }
}

TEST(Md5, StreamDigestStartsAtZeroAndRestoresPosition) {
  // Larger than one read block, so several blocks are hashed.
  std::string data(700 * 1024 + 13, '\0');
  // With i * 7 alone the data would repeat every 256 bytes. Adding i / 251 shifts the pattern,
  // which helps to reveal blocks read twice or in the wrong order.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  TMemoryStream stream(kvtest::Bytes(data));
  // A position away from both ends shows the rewind and the restore separately: hashing from here
  // would give another digest, and a forgotten restore would leave another position.
  stream.Seek(12345);
  EXPECT_EQ(MD5OfStream(stream), MD5OfString(data));
  EXPECT_EQ(stream.Position(), 12345);
}

// Parsing takes exactly 32 hex digits and reports failure through its return value.
TEST(Md5, ZeroDigestAndBadText) {
  EXPECT_TRUE(IsZeroDigest(TMD5Digest{}));
  EXPECT_FALSE(IsZeroDigest(MD5OfString("")));
  TMD5Digest d{};
  EXPECT_FALSE(MD5FromString("D41D8CD98F00B204E9800998ECF8427", d));   // 31 digits
  EXPECT_FALSE(MD5FromString("G41D8CD98F00B204E9800998ECF8427E", d));  // not hex
}

TEST(Xor, MatchesBytewiseDefinitionAtAnyOffset) {
  // The key starts with a zero byte, so it can't be handled as a C string. Its length of 11 shares
  // no factor with a machine word, so the key's phase changes from one word to the next.
  std::vector<uint8_t> key = {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  // The offset selects the starting key byte: 10 is the last one, 11 wraps to the first, and 4097
  // = 372 * 11 + 5 starts at 'E'.
  for (uint64_t offset : {0u, 1u, 10u, 11u, 4097u}) {
    auto got = data;
    XorWithRepeatingKey(got, key, offset);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(got[i], data[i] ^ key[(offset + i) % key.size()]) << "offset " << offset << " i " << i;
  }
}

TEST(Xor, KeyOfLengthOneAndEmptyKey) {
  std::vector<uint8_t> data = {1, 2, 3};
  XorWithRepeatingKey(data, std::vector<uint8_t>{0xFF});
  EXPECT_EQ(data, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));
  // An empty key leaves the data as it was; taking an offset modulo its length would divide by
  // zero.
  XorWithRepeatingKey(data, std::vector<uint8_t>{});
  EXPECT_EQ(data, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));
  uint8_t buf[2] = {0x0F, 0xF0};
  TFileUtils::Crypt(buf, 2, 0xFF);
  EXPECT_EQ(buf[0], 0xF0);
  EXPECT_EQ(buf[1], 0x0F);
}

// The same call scrambles and restores, since applying it twice with one key gives back the input.
TEST(CryptFile, RoundTripAndMissingFile) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "plain", "hello, archive");
  TMemoryStream stream;
  ASSERT_TRUE(TFileUtils::CryptFileToStream(dir / "plain", stream, "key"));
  ASSERT_TRUE(TFileUtils::CryptFile(dir / "plain", dir / "scrambled", "key"));
  // The stream still holds the scrambled bytes from the first call, so this also checks that old
  // contents are replaced, not appended to.
  ASSERT_TRUE(TFileUtils::CryptFileToStream(dir / "scrambled", stream, "key"));
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "hello, archive");

  EXPECT_FALSE(TFileUtils::CryptFileToStream(dir / "absent", stream, "key"));
  // A failed call empties the stream too, although it held 14 bytes before.
  EXPECT_EQ(stream.Size(), 0);
}

TEST(FileStream, OpenFailureNamesPathAndCode) {
  kvtest::TempDir dir;
  try {
    TFileStreamReadOnly s(dir / "absent");
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // Code 2 is the system's "file not found" on both Windows and POSIX.
    EXPECT_EQ(e.Code(), 2);
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("(code:2)"), std::string::npos);
  }
  kvtest::WriteFile(dir / "f", "abcdef");
  TFileStreamReadOnly s(dir / "f");
  EXPECT_EQ(s.Size(), 6);
  // A write to the read-only stream reports 0 bytes and does not throw.
  EXPECT_EQ(s.Write("x", 1), 0u);
  char buf[4];
  s.Seek(4);
  // From position 4 of 6, two bytes are left, so Read returns a short count. ReadBuffer accepts no
  // short count and throws at the end of the file.
  EXPECT_EQ(s.Read(buf, 4), 2u);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
}

// "a,b,,c" gives three items because the empty piece between the commas is skipped; spaces survive
// unless trimming is asked for.
TEST(StrUtils, ExplodeSTR) {
  struct Case {
    std::string s;
    bool trim;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,,c", false, {"a", "b", "c"}},
      {" a , b ,", true, {"a", "b"}},
      {" a , b ,", false, {" a ", " b "}},
      {"", false, {}},
      {",,,", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list = {"stale"};
    TStrUtils::ExplodeSTR(',', c.s, list, c.trim);
    EXPECT_EQ(list, c.want) << "'" << c.s << "'";
  }
}

// Lower-case digits are rejected like any other bad input, so "ff" gives 0 and not 255.
TEST(StrUtils, HexToByte) {
  struct Case {
    const char* s;
    uint8_t want;
  } cases[] = {{"00", 0}, {"7F", 127}, {"FF", 255}, {"A0", 160}, {"ff", 0},
               {"F", 0},  {"FFF", 0}, {"G1", 0},   {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(TStrUtils::HexToByte(c.s), c.want) << c.s;
}

// LF, CR and CRLF each count as one line end. "a\n\nb\n" keeps the empty line in the middle but
// adds none after the last "\n".
TEST(StrUtils, SplitLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc", {"a", "b", "c"}},    {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\rb", {"a", "b"}},            {"a\n\nb\n", {"a", "", "b"}},
      {"", {}},                        {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.want);
}

TEST(StrUtils, Utf16RoundTripAndBadInput) {
  std::string text = "C:\\Users\\J\xC3\xB6rg\\\xF0\x9F\x98\x80.exe";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  EXPECT_EQ(Utf8ToUtf16("\xFF" "a"), u"\uFFFD" u"a");
  // 0xD800 is half of a surrogate pair and has no UTF-8 form, so it becomes U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(ReportError, DisabledSendsNothingEnabledPostsWithForwardSlashes) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  TReportError::SetTransport([&](const ReportSettings& s, const std::string& body) {
    EXPECT_EQ(s.url, "http://example.invalid/bind/error.php");
    std::lock_guard lock(m);
    bodies.push_back(body);
    cv.notify_all();
  });
  // The switch is static state, so the test sets it explicitly and does not rely on how it was
  // left before.
  TReportError::Disable();
  TReportError::Send("not sent", "-x");

  TReportError::Enable("http://example.invalid/bind/error.php", false, "", "", "", "");
  TReportError::Send("C:\\Windows\\file.dll failed", "-Crypt1:C:\\db\\dbmain.kvb");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !bodies.empty(); }));
  }
  TReportError::Disable();
  TReportError::SetTransport(nullptr);

  // A single body proves that the report sent while disabled was dropped and not queued for later.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].find('\\'), std::string::npos);
  auto j = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(j["class"], "EReportError");
  EXPECT_EQ(j["note"], "-Crypt1:C:/db/dbmain.kvb");
  EXPECT_EQ(j["message"], "C:/Windows/file.dll failed");
  EXPECT_EQ(j["platform"], "win64");
  EXPECT_TRUE(j["stack"].is_object() && j["stack"].empty());
  // Member order is part of the report format.
  std::vector<std::string> keys;
  // Parsed a second time because the plain json type sorts object keys and would hide the written
  // order.
  auto ordered = nlohmann::ordered_json::parse(bodies[0]);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "platform", "note", "class", "message", "stack"}));
}

TEST(FileUtils, IsPEFileAndIncorrectNameChars) {
  kvtest::TempDir dir;
  std::string pe(128, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // Byte 60 of a DOS header holds the offset of the PE signature, here 64, right behind that
  // header.
  pe[60] = 64;
  // The explicit length keeps the two NUL bytes, at which a plain literal would stop.
  pe.replace(64, 4, std::string("PE\0\0", 4));
  kvtest::WriteFile(dir / "pe", pe);
  EXPECT_TRUE(TFileUtils::IsPEFile(dir / "pe"));
  std::string at_end = pe;
  // 126 + 4 = 130, past the 128 bytes of the file.
  at_end[60] = 126;  // the signature would run past the end
  kvtest::WriteFile(dir / "cut", at_end);
  EXPECT_FALSE(TFileUtils::IsPEFile(dir / "cut"));
  EXPECT_FALSE(TFileUtils::IsPEFile(dir / "absent"));
  // At an offset (an image inside another file).
  TMemoryStream s(kvtest::Bytes("0123" + pe));
  // The signature offset counts from the start of the image, so with the image at 4 it is found at
  // 4 + 64 = 68.
  EXPECT_TRUE(TFileUtils::IsPEFile(s, 4));
  EXPECT_FALSE(TFileUtils::IsPEFile(s, 0));

  EXPECT_EQ(TFileUtils::GetIncorrectFileNameChars("C:\\ok\\name.txt"), "");
  // Positions count from 1 and the character code follows: '|' is second with code 124, and the
  // control character is fourth with code 1.
  EXPECT_EQ(TFileUtils::GetIncorrectFileNameChars("a|b\x01"), "(2:#124)(4:#1)");
}

TEST(FileUtils, FileContainsStringW) {
  kvtest::TempDir dir;
  std::u16string text = u"\uFEFFHello World";
  // Copies the UTF-16 units in the machine's byte order, two bytes each, with the byte order mark
  // in front.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  kvtest::WriteFile(dir / "t", bytes);
  // The last argument turns case sensitivity on: "world" matches "World" when it is false.
  EXPECT_TRUE(TFileUtils::FileContainsStringW(dir / "t", u"World", true));
  EXPECT_FALSE(TFileUtils::FileContainsStringW(dir / "t", u"world", true));
  EXPECT_TRUE(TFileUtils::FileContainsStringW(dir / "t", u"world", false));
  EXPECT_FALSE(TFileUtils::FileContainsStringW(dir / "absent", u"x", false));
}

TEST(FileStreamRead, ChunksAndEndOfFile) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "f", "abcdefg");
  TFileStreamRead r(dir / "f");
  char c = 0;
  EXPECT_FALSE(r.EndOfFile());
  ASSERT_TRUE(r.Read(&c));  // one byte after creation
  EXPECT_EQ(c, 'a');
  char buf[8] = {};
  // Sets the count for reads that give none; until now that was one byte.
  r.SetBytesRead(4);
  ASSERT_TRUE(r.Read(buf));
  EXPECT_EQ(std::string(buf, 4), "bcde");
  // Five of the seven bytes are used up. A read that can't be filled returns false and leaves the
  // stream at end of file.
  EXPECT_FALSE(r.Read(buf, 3));  // only 2 left: the read fails
  EXPECT_TRUE(r.EndOfFile());
  TFileStreamRead missing(dir / "absent");
  EXPECT_TRUE(missing.EndOfFile());
  EXPECT_FALSE(missing.Read(buf, 1));
  TFileStreamRead exact(dir / "f");
  ASSERT_TRUE(exact.Read(buf, 7));
  // Reading exactly to the end is enough to report it; no failed read has to come first.
  EXPECT_TRUE(exact.EndOfFile());
}
