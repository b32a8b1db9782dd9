#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/md5.h"
#include "scan/cloud_lookup.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"

using namespace kv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Key(const std::string& content) {
  std::string hex = MD5ToString(MD5OfString(content));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex + ":" + std::to_string(content.size());
}

struct Found {
  std::string file;
  int64_t size;
};

// The tests' server: it answers a lookup with the keys its folder's
// "cloud-keys" lists, and records each body.
struct CloudServer : kvtest::LocalServer {
  explicit CloudServer(const fs::path& dir) : kvtest::LocalServer(dir, KV_TEST_SERVER_SCRIPT, dir / "requests.log") {}
  std::string Url(const std::string& path = "bind/db/") const { return kvtest::LocalServer::Url(path); }
};

size_t KeysIn(const std::string& body) {
  size_t n = 0;
  for (size_t at = 0; (at = body.find("keys[]=", at)) != std::string::npos; at += 7) ++n;
  return n;
}

}  // namespace

TEST(FilesPacket, RequestBodyAndReplyElements) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "a", "alpha");
  kvtest::WriteFile(dir / "b", "bravo!");
  kvtest::WriteFile(dir / "twin", "alpha");  // same content and size as a
  TFilesPacket p;
  EXPECT_EQ(p.MD5FileJson(), "");  // an empty batch sends nothing
  for (const char* f : {"a", "b", "missing", "twin"}) p.Add((dir / f).string());
  EXPECT_EQ(p.Count(), 3u);  // the missing file is left out
  EXPECT_EQ(p.MD5FileJson(), "keys[]=" + Key("alpha") + "&keys[]=" + Key("bravo!") + "&keys[]=" + Key("alpha"));

  std::vector<Found> found;
  p.OnFileInfected = [&](TFilesPacket*, const std::string& file, const TMD5Digest&, int64_t size) {
    found.push_back({fs::path(file).filename().string(), size});
  };
  std::string upper_b = Key("bravo!");
  for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string a = Key("alpha");
  p.MarkInfectedList("{\"keys\":[\"" + a + "\",\"" + upper_b + "\",\"" + a.substr(0, 31) + "\",\"" + "zz" +
                     a.substr(2) + "\",\"" + a.substr(0, 33) + "x\",\"" + a + "\"]}");
  // a and its twin twice (the element is repeated), b once (upper case); the
  // short, the non-hexadecimal and the size that is not a number match nothing.
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.file);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "twin", "b", "a", "twin"}));

  found.clear();
  p.MarkInfectedList(R"({"keys":[]})");
  EXPECT_TRUE(found.empty());
  for (const char* bad : {"<html>", "[1,2]", R"({"keys":"x"})", R"({"other":[]})"})
    EXPECT_THROW(p.MarkInfectedList(bad), std::runtime_error) << bad;
}

TEST(FilesPacket, SizesOf2GiBAndMoreAreSentButNeverMatch) {
  // The reply's size is read as a signed 32-bit number.
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "a", "alpha");
  TFilesPacket p;
  p.Add((dir / "a").string());
  int hits = 0;
  p.OnFileInfected = [&](TFilesPacket*, const std::string&, const TMD5Digest&, int64_t) { ++hits; };
  const std::string digest = Key("alpha").substr(0, 32);
  p.MarkInfectedList("{\"keys\":[\"" + digest + ":2147483653\"]}");  // 2^31 + 5, as if a were that large
  EXPECT_EQ(hits, 0);
  p.MarkInfectedList("{\"keys\":[\"" + digest + ":5\"]}");
  EXPECT_EQ(hits, 1);
}

class PacketManagerTest : public ::testing::Test {
 protected:
  PacketManagerTest() : server(dir.path()) {
    manager.HttpRequestUrl = server.Url();
    manager.SetEnabled(true);
    manager.OnInfected = [this](TFilesPacket*, const std::string& file, const TMD5Digest&, int64_t) {
      std::lock_guard lock(found_lock);
      found.push_back(fs::path(file).filename().string());
    };
  }
  std::string File(int i) {
    const fs::path f = dir / "files" / ("f" + std::to_string(i));
    fs::create_directories(f.parent_path());
    kvtest::WriteFile(f, "content " + std::to_string(i));
    return f.string();
  }
  // Waits (at most 10 s) until the server has seen `n` requests and the
  // manager has handled the last answer.
  void AwaitRequests(size_t n) {
    for (int i = 0; i < 1000 && server.Bodies().size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  }

  kvtest::TempDir dir;
  CloudServer server;
  TPacketManager manager;
  std::mutex found_lock;
  std::vector<std::string> found;
};

TEST_F(PacketManagerTest, BatchesOfTenOneRequestInFlightAndTheFlush) {
  kvtest::WriteFile(dir / "cloud-keys", Key("content 3") + "\n" + Key("content 24") + "\n");
  for (int i = 0; i < 10; ++i) manager.InsertFile(File(i));
  AwaitRequests(1);
  for (int i = 10; i < 20; ++i) manager.InsertFile(File(i));
  AwaitRequests(2);
  for (int i = 20; i < 25; ++i) manager.InsertFile(File(i));
  manager.FlushAndSend();
  EXPECT_EQ(manager.WaitFor(10000), TPacketManager::kWaitObject0);
  std::vector<size_t> sizes;
  for (const auto& b : server.Bodies()) sizes.push_back(KeysIn(b));
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(found, (std::vector<std::string>{"f3", "f24"}));
  EXPECT_EQ(manager.ErrorMessage(), "");
}

TEST_F(PacketManagerTest, FewFilesGoOutAtTheFlushAndNoneSendNothing) {
  EXPECT_EQ(manager.WaitFor(100), TPacketManager::kWaitObject0);  // the event starts set
  manager.FlushAndSend();
  EXPECT_TRUE(server.Bodies().empty());
  for (int i = 0; i < 3; ++i) manager.InsertFile(File(i));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.Bodies().empty());  // below the batch size: held back
  manager.FlushAndSend();
  EXPECT_EQ(manager.WaitFor(10000), TPacketManager::kWaitObject0);
  ASSERT_EQ(server.Bodies().size(), 1u);
  EXPECT_EQ(KeysIn(server.Bodies()[0]), 3u);
}

TEST_F(PacketManagerTest, AnHttpFailureEndsTheLookupAGarbledReplyDoesNot) {
  manager.HttpRequestUrl = server.Url("garbage/bind/db/");
  for (int i = 0; i < 10; ++i) manager.InsertFile(File(i));
  AwaitRequests(1);
  EXPECT_EQ(manager.ErrorMessage(), "the reply is not a JSON object with a \"keys\" array:<html>busy</html>");
  EXPECT_TRUE(manager.Enabled());

  manager.HttpRequestUrl = server.Url("404/bind/db/");
  for (int i = 10; i < 20; ++i) manager.InsertFile(File(i));
  AwaitRequests(2);
  EXPECT_EQ(manager.ErrorMessage(), "httpError:0:404:no lookup here");
  EXPECT_FALSE(manager.Enabled());
  manager.FlushAndSend();  // disabled: nothing more goes out
  EXPECT_EQ(manager.WaitFor(10000), TPacketManager::kWaitObject0);
  EXPECT_EQ(server.Bodies().size(), 2u);
}

TEST_F(PacketManagerTest, NoServerEndsTheLookupAStalledOneTimesOut) {
  manager.HttpRequestUrl = "http://127.0.0.1:9/bind/db/";  // nothing listens: a transport error
  manager.InsertFile(File(1));
  manager.FlushAndSend();
  EXPECT_EQ(manager.WaitFor(10000), TPacketManager::kWaitObject0);
  EXPECT_EQ(manager.ErrorMessage().rfind("httpError:1:0:", 0), 0u) << manager.ErrorMessage();
  EXPECT_FALSE(manager.Enabled());

  // A server that takes the request and never answers: the wait ends with
  // the time-out and abandons the request.
  manager.SetEnabled(true);
  manager.ClearErrorMessage();
  manager.HttpRequestUrl = server.Url("stall/bind/db/");
  manager.InsertFile(File(2));
  manager.FlushAndSend();
  EXPECT_EQ(manager.WaitFor(500), TPacketManager::kWaitTimeout);
  EXPECT_EQ(manager.ErrorMessage(), "");
  // Abandoned: the next scan's batch goes out again.
  manager.HttpRequestUrl = server.Url();
  manager.InsertFile(File(3));
  manager.FlushAndSend();
  EXPECT_EQ(manager.WaitFor(10000), TPacketManager::kWaitObject0);
  EXPECT_EQ(server.Bodies().back(), "keys[]=" + Key("content 3"));
}
