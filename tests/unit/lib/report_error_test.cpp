/*
 * Replaces the error reporter's transport with a callback that collects bodies, sends one report
 * while disabled and one while enabled, then checks the JSON that arrived. The callback and the
 * test share a vector guarded by a mutex, and a condition variable tells the test when a body is
 * there.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/errors.h"
#include "lib/report_error.h"
#include "tests/support/test_util.h"

using namespace kv;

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
  TReportError::Disable();
  TReportError::Send("not sent", "-x");

  TReportError::Enable("http://example.invalid/bind/error.php", false, "", "", "", "");
  TReportError::Send("C:\\Windows\\file.dll failed", "-Crypt1:C:\\db\\dbmain.kvb");
  {
    // The predicate covers a body that arrived before the wait began, as well as spurious wakeups.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !bodies.empty(); }));
  }
  TReportError::Disable();
  // The callback refers to this test's locals, so the reporter must let go of it before they are
  // destroyed.
  TReportError::SetTransport(nullptr);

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
  // A plain json object sorts its keys; ordered_json keeps them as written.
  auto ordered = nlohmann::ordered_json::parse(bodies[0]);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "platform", "note", "class", "message", "stack"}));
}
