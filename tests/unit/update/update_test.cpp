#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "lib/md5.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"
#include "tools/kvbtool/publish.h"
#include "update/http_client.h"
#include "update/manifest.h"
#include "update/update_signature.h"
#include "update/updater_controller.h"

using namespace kv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kTestKey = KV_TEST_UPDATE_KEY;

// The tests' server, serving `root`.
struct LocalServer : kvtest::LocalServer {
  explicit LocalServer(const fs::path& root)
      : kvtest::LocalServer(root, KV_TEST_SERVER_SCRIPT, root.parent_path() / "requests.log") {}
};

class RecordingView final : public IUpdaterView {
 public:
  void UpdaterState(TUpdaterState s) override { states.push_back(s); }
  void UpdaterProgress(int, const std::string&, uint64_t, int file_percent) override { last_percent = file_percent; }
  void UpdaterError(const std::string& m, const std::string& d) override {
    message = m;
    detail = d;
  }
  void UpdaterNotice(const std::string& t) override { notices.push_back(t); }
  std::vector<TUpdaterState> states;
  std::vector<std::string> notices;
  std::string message, detail;
  int last_percent = -1;
};

std::string Md5(const fs::path& f) { return MD5ToString(MD5OfString(kvtest::ReadFile(f))); }

}  // namespace

TEST(UpdateManifest, ParsesWhatTheServerWritesAndRefusesTheRest) {
  std::string why;
  const auto app = ParseAppManifest(R"({"app":{"version":"1.2.0","win64":{"file":"p.zip","size":"12","hash":"AB"}}})", why);
  ASSERT_TRUE(app) << why;
  EXPECT_EQ(app->version, "1.2.0");
  EXPECT_EQ(app->win64.size, 12u);
  const auto db = ParseDbManifest(R"([{"file":"x/dbmain.kvb","size":100,"hash":"ab","sig":"cd"},
                                      {"file":"de.lng","size":"7","hash":7}])", why);
  ASSERT_TRUE(db) << why;
  ASSERT_EQ(db->size(), 2u);
  EXPECT_EQ((*db)[0].LocalName(), "dbmain.kvb");
  EXPECT_EQ((*db)[0].sig, "cd");
  EXPECT_EQ((*db)[1].hash, "7");  // numbers are read as text
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"<html>", "not a JSON array"},
      {R"({"file":"a"})", "not a JSON array"},
      {R"([{"file":"a","size":"1x","hash":"h"}])", "not a whole number"},
      {R"([{"file":"a","size":-1,"hash":"h"}])", "not a whole number"},
      {R"([{"file":"a","size":1}])", "\"hash\" is missing"},
      {R"([{"file":["a"],"size":1,"hash":"h"}])", "not a string or a number"},
      {R"([7])", "not an object"},
  };
  for (const auto& b : bad) {
    why.clear();
    EXPECT_FALSE(ParseDbManifest(b.text, why)) << b.text;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.text << ": " << why;
  }
  EXPECT_FALSE(ParseAppManifest(R"({"app":{"version":"1"}})", why));
  EXPECT_EQ(UpdateUrlDir("http://h/u", ""), "http://h/u/");
  EXPECT_EQ(UpdateUrlDir("http://h/u/", ""), "http://h/u/");
  EXPECT_EQ(UpdateUrlDir("", "http://built.in"), "http://built.in/");
}

TEST(UpdateSignature, SignedTextNamesTheFileAndItsDigest) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "dbmain.kvb", "archive bytes");
  const std::string sha = FileSha256Hex(dir / "dbmain.kvb");
  EXPECT_EQ(sha.size(), 64u);
  std::string pub;
  const std::string sig = SignUpdateFile(kTestKey, "dbmain.kvb", sha, &pub);
  const auto key = ParseUpdateKey(pub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(VerifyUpdateFile(*key, "dbmain.kvb", sha, sig));
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbaddon.kvb", sha, sig));  // another file's name
  std::string other_sha = sha;
  other_sha[0] = other_sha[0] == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbmain.kvb", other_sha, sig));
  std::string bent = sig;
  bent[10] = bent[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbmain.kvb", sha, bent));
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbmain.kvb", sha, "zz"));
  auto other_key = *key;
  other_key[0] ^= 1;
  EXPECT_FALSE(VerifyUpdateFile(other_key, "dbmain.kvb", sha, sig));
  kvtest::WriteFile(dir / "rsa.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_THROW(SignUpdateFile(dir / "rsa.pem", "x", sha), std::runtime_error);
  EXPECT_FALSE(ParseUpdateKey("12"));
}

TEST(HttpClient, AnswersFailuresTimeOutsAndAbort) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "srv");
  kvtest::WriteFile(dir / "srv" / "file.bin", std::string(10000, 'f'));
  LocalServer server(dir / "srv");
  HttpSettings settings;
  settings.stall_timeout_s = 1;
  HttpClient client(settings);
  std::string body;
  EXPECT_TRUE(client.Get(server.Url("file.bin"), body).Ok());
  EXPECT_EQ(body.size(), 10000u);
  HttpResult r = client.Get(server.Url("404/x"), body);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Describe(), "Not Found (404)");
  r = client.Get(server.Url("loop/x"), body);
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.error.find("redirect"), std::string::npos) << r.error;
  EXPECT_FALSE(client.Get(server.Url("file.bin"), body, 100).Ok());  // over the cap
  r = client.Get(server.Url("stall/x"), body);
  EXPECT_NE(r.error.find("in time"), std::string::npos) << r.error;
  // Downloads: the 2 GiB lie ends at the manifest's size, a cut one fails.
  r = client.Download(server.Url("lie/file.bin"), dir / "d1", 10000);
  EXPECT_FALSE(r.Ok());
  r = client.Download(server.Url("lie/file.bin"), dir / "d2", 9999);
  EXPECT_NE(r.error.find("more than 9999 bytes"), std::string::npos) << r.error;
  r = client.Download(server.Url("truncate/file.bin"), dir / "d3", 10000);
  EXPECT_FALSE(r.Ok());
  uint64_t seen = 0;
  r = client.Download(server.Url("file.bin"), dir / "d4", 10000, [&](uint64_t got, uint64_t) { seen = got; });
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_EQ(kvtest::ReadFile(dir / "d4"), std::string(10000, 'f'));
  EXPECT_EQ(seen, 10000u);

  // Abort from another thread ends a stalled request; the time is printed,
  // the bound is loose (the promise is about a second).
  HttpSettings patient;
  patient.stall_timeout_s = 60;
  HttpClient slow(patient);
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    slow.Abort();
  });
  r = slow.Get(server.Url("stall/x"), body);
  stopper.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(r.aborted);
  EXPECT_LT(ms.count(), 10000);
  std::printf("abort took %lld ms after a 300 ms wait\n", static_cast<long long>(ms.count()));
}

// A program built with a key: signed files install, unsigned or badly signed
// ones are refused and leave the installed database as it was; an archive
// the engine refuses is replaced by the previous one.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    fs::create_directories(dir / "src/addon");
    fs::create_directories(dir / "home/db");
    fs::create_directories(dir / "home/tmp");
    kvtest::WriteFile(dir / "src/addon/info", "Kelvo Sweeper\n2.0\n2026-12-14 00:00\n");
    kvtest::WriteFile(dir / "home/db/dbaddon.kvb", "installed add-on");
    paths.DatabaseDir = dir / "home/db";
    paths.LanguagesDir = dir / "home/lang";
    paths.CommonDataDir = dir / "home";
    paths.AppDir = dir / "app";
    paths.TempDir = dir / "home/tmp";
    std::string pub;
    SignUpdateFile(kTestKey, "x", std::string(64, '0'), &pub);
    options.key = ParseUpdateKey(pub);
    options.running_version = "1.0.0";
    options.reload_database = [this](const std::string& archive) {
      reloads.push_back(archive);
      return refuse_reload ? std::string("bad archive") : std::string();
    };
  }
  void Publish(bool sign) {
    producer::PublishRequest r;
    r.src = dir / "src";
    r.out = dir / "srv";
    if (sign) r.key = kTestKey;
    r.pass_phrase = "KvSw-26";
    r.app_version = "1.0.0";
    producer::Publish(r, nullptr);
  }
  TUpdaterController::Outcome Run(const LocalServer& server) {
    options.update_url = server.Url();
    TUpdaterController c(&view, paths, options);
    return c.Update();
  }

  kvtest::TempDir dir;
  UpdatePaths paths;
  UpdateOptions options;
  RecordingView view;
  std::vector<std::string> reloads;
  bool refuse_reload = false;
};

TEST_F(UpdaterTest, SignedFilesInstallOthersAreRefused) {
  Publish(false);
  LocalServer server(dir / "srv");
  const std::string installed = Md5(dir / "home/db/dbaddon.kvb");
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Failed);
  EXPECT_EQ(view.message, TUpdaterController::kInstallError);
  EXPECT_EQ(view.detail, "dbmain.kvb: the manifest gives no signature");  // the first file fetched
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), installed);
  EXPECT_TRUE(fs::is_empty(dir / "home/tmp"));

  // Signed, but each file carries the other's signature.
  Publish(true);
  std::string db = kvtest::ReadFile(dir / "srv/db.info");
  std::string why;
  auto files = *ParseDbManifest(db, why);
  ASSERT_EQ(files.size(), 2u);
  std::swap(files[0].sig, files[1].sig);
  kvtest::WriteFile(dir / "srv/db.info", WriteDbManifest(files));
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Failed);
  EXPECT_NE(view.detail.find("the signature does not match"), std::string::npos) << view.detail;
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), installed);
  EXPECT_TRUE(reloads.empty());

  Publish(true);
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Updated);
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), Md5(dir / "srv/dbaddon.kvb"));
  EXPECT_EQ(Md5(dir / "home/db/dbmain.kvb"), Md5(dir / "srv/dbmain.kvb"));
  EXPECT_EQ(reloads, (std::vector<std::string>{"dbmain.kvb", "dbaddon.kvb"}));
  EXPECT_EQ(view.states.back(), TUpdaterState::usIdle);
  EXPECT_EQ(view.last_percent, 100);
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::UpToDate);
  EXPECT_EQ(view.states.back(), TUpdaterState::usUpToDate);
}

TEST_F(UpdaterTest, AnArchiveTheEngineRefusesIsReplacedByThePreviousOne) {
  Publish(true);
  LocalServer server(dir / "srv");
  kvtest::WriteFile(dir / "home/db/dbmain.kvb", "installed main");
  refuse_reload = true;
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Failed);
  EXPECT_NE(view.detail.find("dbmain.kvb did not load (bad archive); the previous database was put back"),
            std::string::npos)
      << view.detail;
  EXPECT_EQ(kvtest::ReadFile(dir / "home/db/dbmain.kvb"), "installed main");
  EXPECT_EQ(kvtest::ReadFile(dir / "home/db/dbaddon.kvb"), "installed add-on");
  EXPECT_EQ(reloads, (std::vector<std::string>{"dbmain.kvb", "dbmain.kvb"}));  // the new one, then the old
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "home/db")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dbaddon.kvb", "dbmain.kvb"}));

  // A manifest naming a path outside the folders, and a program file.
  std::string why;
  auto files = *ParseDbManifest(kvtest::ReadFile(dir / "srv/db.info"), why);
  files.push_back({"..", 1, "00", ""});
  files.push_back({"tool.exe", 1, "00", ""});
  kvtest::WriteFile(dir / "srv/db.info", WriteDbManifest(files));
  refuse_reload = false;
  reloads.clear();
  view.notices.clear();
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Updated);
  bool dots = false, program = false;
  for (const auto& n : view.notices) {
    dots |= n.find("\"..\" is not a plain file name") != std::string::npos;
    program |= n.find("tool.exe is a program file") != std::string::npos;
  }
  EXPECT_TRUE(dots);
  EXPECT_TRUE(program);
  EXPECT_FALSE(fs::exists(dir / "app/tool.exe"));
}

TEST_F(UpdaterTest, WithoutAKeyAFileWhoseMD5DiffersFromItsManifestIsRefused) {
  options.key.reset();  // a program built without an update key: size and MD5 are all it checks
  Publish(false);
  LocalServer server(dir / "srv");
  std::string why;
  auto files = *ParseDbManifest(kvtest::ReadFile(dir / "srv/db.info"), why);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[0].LocalName(), "dbmain.kvb");  // the first file fetched
  // The served file keeps its size; the manifest names other bytes.
  files[0].hash = MD5ToString(MD5OfString("another main database"));
  kvtest::WriteFile(dir / "srv/db.info", WriteDbManifest(files));
  const std::string installed = Md5(dir / "home/db/dbaddon.kvb");
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::Failed);
  EXPECT_EQ(view.message, TUpdaterController::kInstallError);
  EXPECT_EQ(view.detail,
            "dbmain.kvb: its MD5 is " + Md5(dir / "srv/dbmain.kvb") + ", the manifest says " + files[0].hash);
  EXPECT_NE(std::find_if(view.notices.begin(), view.notices.end(),
                         [](const std::string& n) { return n.find("by size and MD5 only") != std::string::npos; }),
            view.notices.end());
  EXPECT_FALSE(fs::exists(dir / "home/db/dbmain.kvb"));
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), installed);
  EXPECT_TRUE(reloads.empty());
  EXPECT_TRUE(fs::is_empty(dir / "home/tmp"));
}
