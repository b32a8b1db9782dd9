/*
 * Checks that a failed open reports path and system code, and that a read-only stream refuses
 * writes and handles reads at its end.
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
#include "lib/sys_error.h"
#include "tests/support/test_util.h"

using namespace kv;

TEST(FileStream, OpenFailureNamesPathAndCode) {
  kvtest::TempDir dir;
  try {
    TFileStreamReadOnly s(dir / "absent");
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // 2 is "file not found" on both Linux and Windows.
    EXPECT_EQ(e.Code(), 2);
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("(code:2)"), std::string::npos);
  }
  kvtest::WriteFile(dir / "f", "abcdef");
  TFileStreamReadOnly s(dir / "f");
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(s.Write("x", 1), 0u);
  char buf[4];
  s.Seek(4);
  // Read may return less than asked, here "ef"; ReadBuffer must deliver everything or throw.
  EXPECT_EQ(s.Read(buf, 4), 2u);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
}
