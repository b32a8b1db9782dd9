/*
 * Exercises the repeating-key XOR on buffers and files, PE detection, file name checks, UTF-16
 * text search and the sequential reader. Expected values are worked out independently or written
 * by hand, and files live in a temporary folder per test. Missing files are tried for each of the
 * file-reading calls that report failure by their result.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/file_utils.h"
#include "lib/md5.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;

TEST(Xor, MatchesBytewiseDefinitionAtAnyOffset) {
  // Eleven bytes do not divide any machine word, so an implementation working word by word has to
  // carry the key phase along. The offset sets the starting phase: 4097 % 11 is 5, so the first
  // byte is combined with 'E'.
  std::vector<uint8_t> key = {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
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
  // An empty key must leave the data alone instead of taking a remainder by zero.
  XorWithRepeatingKey(data, std::vector<uint8_t>{});
  EXPECT_EQ(data, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));
  uint8_t buf[2] = {0x0F, 0xF0};
  TFileUtils::Crypt(buf, 2, 0xFF);
  EXPECT_EQ(buf[0], 0xF0);
  EXPECT_EQ(buf[1], 0x0F);
}

TEST(CryptFile, RoundTripAndMissingFile) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "plain", "hello, archive");
  TMemoryStream stream;
  ASSERT_TRUE(TFileUtils::CryptFileToStream(dir / "plain", stream, "key"));
  ASSERT_TRUE(TFileUtils::CryptFile(dir / "plain", dir / "scrambled", "key"));
  // The stream still holds the scrambled bytes from the first call, so this passes only if the
  // call replaces the contents.
  ASSERT_TRUE(TFileUtils::CryptFileToStream(dir / "scrambled", stream, "key"));
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "hello, archive");

  // On failure the old contents are gone too.
  EXPECT_FALSE(TFileUtils::CryptFileToStream(dir / "absent", stream, "key"));
  EXPECT_EQ(stream.Size(), 0);
}

TEST(FileUtils, IsPEFileAndIncorrectNameChars) {
  kvtest::TempDir dir;
  std::string pe(128, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // Offset 60 holds the little-endian address of the PE header; 64 puts the signature right after
  // the DOS header.
  pe[60] = 64;
  pe.replace(64, 4, std::string("PE\0\0", 4));
  kvtest::WriteFile(dir / "pe", pe);
  EXPECT_TRUE(TFileUtils::IsPEFile(dir / "pe"));
  std::string at_end = pe;
  // 126 + 4 is 130, past the 128 bytes of the file.
  at_end[60] = 126;  // the signature would run past the end
  kvtest::WriteFile(dir / "cut", at_end);
  EXPECT_FALSE(TFileUtils::IsPEFile(dir / "cut"));
  EXPECT_FALSE(TFileUtils::IsPEFile(dir / "absent"));
  // At an offset (an image inside another file).
  TMemoryStream s(kvtest::Bytes("0123" + pe));
  // The header address counts from the start of the image, not of the stream.
  EXPECT_TRUE(TFileUtils::IsPEFile(s, 4));
  EXPECT_FALSE(TFileUtils::IsPEFile(s, 0));

  EXPECT_EQ(TFileUtils::GetIncorrectFileNameChars("C:\\ok\\name.txt"), "");
  // Positions count from 1 and characters are given by decimal code: '|' is second with 124.
  EXPECT_EQ(TFileUtils::GetIncorrectFileNameChars("a|b\x01"), "(2:#124)(4:#1)");
}

TEST(FileUtils, FileContainsStringW) {
  kvtest::TempDir dir;
  // The text starts with a byte order mark and is written as raw UTF-16 units, two bytes apiece.
  // The last argument of the search asks for case to matter.
  std::u16string text = u"\uFEFFHello World";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  kvtest::WriteFile(dir / "t", bytes);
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
  r.SetBytesRead(4);
  ASSERT_TRUE(r.Read(buf));
  EXPECT_EQ(std::string(buf, 4), "bcde");
  // Five of the seven bytes are consumed. The short read counts as a failure and also sets the end
  // flag.
  EXPECT_FALSE(r.Read(buf, 3));  // only 2 left: the read fails
  EXPECT_TRUE(r.EndOfFile());
  TFileStreamRead missing(dir / "absent");
  EXPECT_TRUE(missing.EndOfFile());
  EXPECT_FALSE(missing.Read(buf, 1));
  TFileStreamRead exact(dir / "f");
  ASSERT_TRUE(exact.Read(buf, 7));
  // Reading exactly to the end sets the flag without another, failing read.
  EXPECT_TRUE(exact.EndOfFile());
}
