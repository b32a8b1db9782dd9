/*
 * Checks MD5 against known digests, its text form in both directions, and hashing of a stream.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/test_util.h"
#include "lib/md5.h"
#include "lib/stream.h"

using namespace kv;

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
  // The i / 251 term keeps blocks from being identical, so blocks hashed twice or in the wrong
  // order change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  TMemoryStream stream(kvtest::Bytes(data));
  // A position in the middle shows two things: the bytes before it are hashed too, and the caller
  // finds the stream where it was.
  stream.Seek(12345);
  EXPECT_EQ(MD5OfStream(stream), MD5OfString(data));
  EXPECT_EQ(stream.Position(), 12345);
}

TEST(Md5, ZeroDigestAndBadText) {
  EXPECT_TRUE(IsZeroDigest(TMD5Digest{}));
  // Empty data and a digest that was never set must stay distinguishable.
  EXPECT_FALSE(IsZeroDigest(MD5OfString("")));
  TMD5Digest d{};
  EXPECT_FALSE(MD5FromString("D41D8CD98F00B204E9800998ECF8427", d));   // 31 digits
  EXPECT_FALSE(MD5FromString("G41D8CD98F00B204E9800998ECF8427E", d));  // not hex
}
