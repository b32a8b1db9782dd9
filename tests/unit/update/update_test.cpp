#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "lib/md5.h"
#include "net/http_client.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"
#include "tools/kvbtool/publish.h"
#include "update/folder_lock.h"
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
  EXPECT_FALSE(ParseAppManifest(R"({"app":{"version":"1","win64":{"file":"p.zip"}}})", why));  // no size
  EXPECT_FALSE(ParseAppManifest(R"({"app":{"win64":{"file":"p.zip","size":1,"hash":"h"}}})", why));  // no version
  // What the publisher writes without a package: a version, no program entry
  // (so no client is sent to fetch an empty file name), and nothing to install.
  const std::string bare = WriteAppManifest(AppManifest{"1.0.0.29", {}});
  EXPECT_EQ(bare.find("win64"), std::string::npos) << bare;
  const auto version_only = ParseAppManifest(bare, why);
  ASSERT_TRUE(version_only) << why;
  EXPECT_EQ(version_only->version, "1.0.0.29");
  EXPECT_TRUE(version_only->win64.file.empty());
  AppManifest with_package{"1.0.0.30", {}};
  with_package.win64.file = "p.zip";
  with_package.win64.size = 12;
  with_package.win64.hash = "AB";
  const auto round = ParseAppManifest(WriteAppManifest(with_package), why);
  ASSERT_TRUE(round) << why;
  EXPECT_EQ(round->win64.file, "p.zip");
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
  files.push_back({"..", 1, "00", "", "", ""});
  files.push_back({"tool.exe", 1, "00", "", "", ""});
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

TEST(UpdateManifest, PasswordsAreMaskedAndVersionsOrdered) {
  struct {
    const char* url;
    const char* shown;
  } urls[] = {
      {"http://user:secret@host/u/", "http://user:***@host/u/"},
      {"https://u:p@ss:w@host:8080/", "https://u:***@host:8080/"},  // the last "@" before the path ends it
      {"http://user@host/", "http://user@host/"},                    // no password
      {"http://host:8080/a@b", "http://host:8080/a@b"},              // an "@" in the path is no user part
      {"user:secret@host", "user:***@host"},
      {"", ""},
  };
  for (const auto& u : urls) EXPECT_EQ(MaskUrlPassword(u.url), u.shown) << u.url;

  struct {
    const char* a;
    const char* b;
    int order;
  } versions[] = {
      {"1.0.0", "1.0.0", 0},   {"1.10", "1.9", 1},     {"1.9", "1.10", -1}, {"2.0", "10.0", -1},
      {"1.0.01", "1.0.1", 0},  {"1.0", "1.0.0", -1},   {"", "1.0", -1},     {"1.0b", "1.0a", 1},
      {"2026-12-13 00:00", "2026-02-28 23:59", 1},     {"2026-12-13 10:00", "2026-12-13 9:59", 1},
  };
  for (const auto& v : versions) {
    EXPECT_EQ(CompareVersionText(v.a, v.b), v.order) << v.a << " vs " << v.b;
    EXPECT_EQ(CompareVersionText(v.b, v.a), -v.order) << v.b << " vs " << v.a;
  }
  // The version decides; the date only between equal versions.
  EXPECT_GT(CompareDatabaseAge("2.0", "2020-01-01 00:00", "1.0", "2026-01-01 00:00"), 0);
  EXPECT_LT(CompareDatabaseAge("2.0", "2026-01-01 00:00", "2.0", "2026-01-02 00:00"), 0);

  // Version and date travel in the manifest.
  std::string why;
  const auto db = ParseDbManifest(R"([{"file":"dbmain.kvb","size":1,"hash":"h","version":"1.2","date":"2026-12-13 00:00"}])", why);
  ASSERT_TRUE(db) << why;
  EXPECT_EQ((*db)[0].version, "1.2");
  EXPECT_EQ((*db)[0].date, "2026-12-13 00:00");
  EXPECT_EQ(ParseDbManifest(WriteDbManifest(*db), why)->at(0).date, "2026-12-13 00:00");
}

TEST(UpdateSignature, VersionAndDateAreSigned) {
  const std::string sha(64, 'a');
  std::string pub;
  const std::string sig = SignUpdateFile(kTestKey, "dbaddon.kvb", sha, &pub, "2.0", "2026-12-14 00:00");
  const auto key = ParseUpdateKey(pub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(VerifyUpdateFile(*key, "dbaddon.kvb", sha, sig, "2.0", "2026-12-14 00:00"));
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbaddon.kvb", sha, sig, "2.1", "2026-12-14 00:00"));
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbaddon.kvb", sha, sig, "2.0", "2026-12-15 00:00"));
  EXPECT_FALSE(VerifyUpdateFile(*key, "dbaddon.kvb", sha, sig));
  // The fields are lines: none can be shifted into another.
  EXPECT_FALSE(SignedUpdateText("a", sha, "2.0\n2026", "x"));
  EXPECT_THROW(SignUpdateFile(kTestKey, "dbaddon.kvb", sha, nullptr, "2.0\n", ""), std::runtime_error);
  EXPECT_NE(*SignedUpdateText("a", sha, "1", "2"), *SignedUpdateText("a", sha, "12", ""));
}

// A server that sends a byte every 0.9 s never stalls; the floor rate ends
// it, and so does the overall limit the download's size gives.
TEST(HttpClient, ATrickleEndsAtTheFloorRateOrTheOverallLimit) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "srv");
  kvtest::WriteFile(dir / "srv" / "file.bin", std::string(10000, 'f'));
  LocalServer server(dir / "srv");
  struct Case {
    const char* name;
    long min_rate, window, grace;
    uint64_t max_bytes;
    const char* error;
  } cases[] = {
      // 1 KiB/s over 2 s: the floor ends it (the overall limit is 69 s).
      {"floor", 1024, 2, 60, 10000, "the server sent too slowly (fewer than 1024 bytes/s over 2 s)"},
      // A floor over 60 s, but 1 + 2048 / 1024 = 3 s in all for 2048 bytes.
      {"overall limit", 1024, 60, 1, 2048, "the transfer took longer than its limit of 3 s for 2048 bytes"},
  };
  for (const Case& c : cases) {
    HttpSettings settings;
    settings.min_rate_bytes_per_s = c.min_rate;
    settings.min_rate_window_s = c.window;
    settings.download_grace_s = c.grace;
    HttpClient client(settings);
    const HttpResult r = client.Download(server.Url("trickle/file.bin"), dir / "d", c.max_bytes);
    EXPECT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

// The databases themselves, as the engine would see them: the stand-in
// engine reads an archive's "info" entry and counts a non-empty "md5" entry
// as its signatures.
class DatabaseUpdateTest : public UpdaterTest {
 protected:
  DatabaseUpdateTest() {
    options.inspect_database = [](const fs::path& file, const std::string&) { return Facts(file); };
    fs::create_directories(dir / "src/main");
    kvtest::WriteFile(dir / "src/main/md5.txt", std::string(32, 'A') + " 1000 0200000000000001\n");
  }
  static ArchiveFacts Facts(const fs::path& archive) {
    ArchiveFacts f;
    if (!fs::exists(archive)) return f;
    std::vector<producer::ArchiveEntry> entries;
    try {
      entries = producer::ReadArchive(archive, "KvSw-26");
    } catch (const std::exception& e) {
      f.error = e.what();  // not an archive: nothing loads from it
      return f;
    }
    for (const auto& e : entries) {
      const std::string text(e.bytes.begin(), e.bytes.end());
      if (e.name == "md5" && !e.bytes.empty()) f.signatures = 1;
      if (e.name != "info") continue;
      const size_t a = text.find('\n'), b = text.find('\n', a + 1);
      f.version = text.substr(a + 1, b - a - 1);
      f.date = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    }
    return f;
  }
  // Publishes an add-on of this version and date (with signatures or none)
  // into `out` (the server's folder by default).
  void PublishAddon(const std::string& version, const std::string& date, bool with_signatures, bool sign = true,
                    const fs::path& out = {}) {
    kvtest::WriteFile(dir / "src/addon/info", "Kelvo Sweeper\n" + version + "\n" + date + "\n");
    if (with_signatures) kvtest::WriteFile(dir / "src/addon/md5.txt", std::string(32, 'B') + " 1000 0200000000000001\n");
    else fs::remove(dir / "src/addon/md5.txt");
    producer::PublishRequest r;
    r.src = dir / "src";
    r.out = out.empty() ? dir / "srv" : out;
    if (sign) r.key = kTestKey;
    r.pass_phrase = "KvSw-26";
    r.app_version = "1.0.0";
    producer::Publish(r, nullptr);
  }
  // Installs the server's current files as they are (the first update).
  void InstallServed() {
    for (const char* name : {"dbmain.kvb", "dbaddon.kvb"}) fs::copy_file(dir / "srv" / name, dir / "home/db" / name, fs::copy_options::overwrite_existing);
  }
  std::string Requests() const { return kvtest::ReadFile(dir / "requests.log"); }
};

TEST_F(DatabaseUpdateTest, EmptyOrOlderDatabasesAreRefusedAndTheInstalledOneKept) {
  PublishAddon("2.0", "2026-12-14 00:00", true);
  InstallServed();
  fs::copy(dir / "home/db", dir / "installed");
  const std::string installed = Md5(dir / "home/db/dbaddon.kvb");
  LocalServer server(dir / "srv");
  struct Case {
    const char* name;
    const char* version;
    const char* date;
    bool signatures;
    bool manifest_version;  // the manifest names it (else only the loaded archive tells)
    bool allow_downgrade;
    const char* detail;     // "" for an update that installs
  } cases[] = {
      {"older version", "1.9", "2026-12-20 00:00", true, true, false,
       "dbaddon.kvb was refused: it is older (version 1.9 of 2026-12-20 00:00) than the installed one "
       "(version 2.0 of 2026-12-14 00:00)"},
      {"same version, older date", "2.0", "2026-12-13 23:59", true, true, false, "it is older"},
      {"older, the manifest silent", "1.9", "2026-12-20 00:00", true, false, false,
       "dbaddon.kvb was refused: it is older (version 1.9 of 2026-12-20 00:00) than the installed one "
       "(version 2.0 of 2026-12-14 00:00)"},
      {"no signatures", "2.1", "2026-12-20 00:00", false, true, false,
       "dbaddon.kvb was refused: it holds no signatures"},
      {"a deliberate roll-back", "1.9", "2026-12-20 00:00", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "home/db");
    fs::copy(dir / "installed", dir / "home/db");
    PublishAddon(c.version, c.date, c.signatures, /*sign=*/!c.manifest_version ? false : true);
    if (!c.manifest_version) {
      // An unsigned program and a manifest without the version: only the
      // loaded archive can tell its age.
      options.key.reset();
      std::string why;
      auto files = *ParseDbManifest(kvtest::ReadFile(dir / "srv/db.info"), why);
      for (auto& f : files) f.version = f.date = "";
      kvtest::WriteFile(dir / "srv/db.info", WriteDbManifest(files));
    }
    fs::remove(dir / "requests.log");
    options.allow_downgrade = c.allow_downgrade;
    const auto outcome = Run(server);
    options.allow_downgrade = false;
    std::string pub;
    SignUpdateFile(kTestKey, "x", std::string(64, '0'), &pub);
    options.key = ParseUpdateKey(pub);
    if (*c.detail == 0) {
      EXPECT_EQ(outcome, TUpdaterController::Outcome::Updated) << view.detail;
      EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), Md5(dir / "srv/dbaddon.kvb"));
      continue;
    }
    EXPECT_EQ(outcome, TUpdaterController::Outcome::Failed);
    EXPECT_EQ(view.message, TUpdaterController::kInstallError);
    EXPECT_NE(view.detail.find(c.detail), std::string::npos) << view.detail;
    EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), installed);
    // Refused before it replaced anything: the engine never reloaded it.
    EXPECT_EQ(std::count(reloads.begin(), reloads.end(), "dbaddon.kvb"), 0);
    reloads.clear();
    // A manifest that names the age refuses before downloading.
    EXPECT_EQ(Requests().find("GET /dbaddon.kvb") == std::string::npos, c.manifest_version && c.signatures) << Requests();
  }
}

// Signed, an old database served again: its signed version gives it away
// before the download, and a manifest that claims a newer version for it
// breaks the signature.
TEST_F(DatabaseUpdateTest, AnOldSignedDatabaseServedAgainIsRefused) {
  PublishAddon("1.0", "2026-12-01 00:00", true, true, dir / "srv/old");
  PublishAddon("2.0", "2026-12-14 00:00", true);
  LocalServer server(dir / "srv");
  ASSERT_EQ(Run(server), TUpdaterController::Outcome::Updated) << view.detail;
  const std::string current = Md5(dir / "home/db/dbaddon.kvb");
  ASSERT_EQ(current, Md5(dir / "srv/dbaddon.kvb"));

  options.update_url = server.Url("old/");
  TUpdaterController replay(&view, paths, options);
  fs::remove(dir / "requests.log");
  EXPECT_EQ(replay.Update(), TUpdaterController::Outcome::Failed);
  EXPECT_NE(view.detail.find("dbaddon.kvb was refused: it is older (version 1.0 of 2026-12-01 00:00)"),
            std::string::npos)
      << view.detail;
  EXPECT_EQ(Requests().find("GET /old/dbaddon.kvb"), std::string::npos) << Requests();
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), current);

  std::string why;
  auto files = *ParseDbManifest(kvtest::ReadFile(dir / "srv/old/db.info"), why);
  for (auto& f : files) f.version = "3.0";
  kvtest::WriteFile(dir / "srv/old/db.info", WriteDbManifest(files));
  EXPECT_EQ(replay.Update(), TUpdaterController::Outcome::Failed);
  EXPECT_EQ(view.detail, "dbaddon.kvb: the signature does not match the program's key");
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), current);
}

// Files the program does not load are not installed, and a run that
// installed nothing says so.
TEST_F(DatabaseUpdateTest, OnlyTheProgramsOwnDatabasesAreInstalled) {
  PublishAddon("2.0", "2026-12-14 00:00", true, false);
  InstallServed();
  options.key.reset();
  kvtest::WriteFile(dir / "srv/junk.kvb", "not ours");
  std::string why;
  auto files = *ParseDbManifest(kvtest::ReadFile(dir / "srv/db.info"), why);
  files.push_back({"junk.kvb", 8, MD5ToString(MD5OfString("not ours")), "", "", ""});
  kvtest::WriteFile(dir / "srv/db.info", WriteDbManifest(files));
  LocalServer server(dir / "srv");
  EXPECT_EQ(Run(server), TUpdaterController::Outcome::NothingInstalled);
  EXPECT_FALSE(fs::exists(dir / "home/db/junk.kvb"));
  EXPECT_NE(std::find(view.notices.begin(), view.notices.end(),
                      "Not installed: junk.kvb is not a database this program loads"),
            view.notices.end());
  EXPECT_EQ(view.states.back(), TUpdaterState::usIdle);
}

// One run at a time per database folder: a run that finds the folder locked
// says so and waits; downloads never collide with a name left in the
// temporary folder.
TEST_F(DatabaseUpdateTest, ASecondRunWaitsForTheFirstAndDownloadsHaveNamesOfTheirOwn) {
  PublishAddon("2.0", "2026-12-14 00:00", true);
  LocalServer server(dir / "srv");
  // What an earlier run's fixed name would collide with.
  fs::create_directories(dir / "home/tmp/dbaddon.kvb.download");
  fs::create_directories(dir / "home/tmp/dbmain.kvb.download");

  auto held = std::make_unique<FolderLock>(paths.DatabaseDir);
  ASSERT_TRUE(held->TryLock());
  // Told when the run starts waiting, or when it ends without having waited.
  struct Signal {
    std::promise<void> promise;
    std::atomic<bool> set{false};
    void Set() {
      if (!set.exchange(true)) promise.set_value();
    }
  };
  Signal waiting;
  std::atomic<bool> saw_waiting{false};
  struct WaitingView final : IUpdaterView {
    Signal* waiting;
    std::atomic<bool>* saw;
    RecordingView* inner;
    void UpdaterState(TUpdaterState s) override { inner->UpdaterState(s); }
    void UpdaterProgress(int a, const std::string& b, uint64_t c, int d) override { inner->UpdaterProgress(a, b, c, d); }
    void UpdaterError(const std::string& m, const std::string& d) override { inner->UpdaterError(m, d); }
    void UpdaterNotice(const std::string& t) override {
      inner->UpdaterNotice(t);
      if (t.rfind("Another update", 0) == 0) {
        *saw = true;
        waiting->Set();
      }
    }
  } waiting_view;
  waiting_view.waiting = &waiting;
  waiting_view.saw = &saw_waiting;
  waiting_view.inner = &view;
  options.update_url = server.Url();
  TUpdaterController second(&waiting_view, paths, options);
  auto outcome = TUpdaterController::Outcome::Failed;
  std::thread run([&] {
    outcome = second.Update();
    waiting.Set();
  });
  waiting.promise.get_future().wait();  // the second run is waiting for the lock
  EXPECT_TRUE(saw_waiting) << "the run went on while the folder was locked";
  EXPECT_FALSE(fs::exists(dir / "requests.log")) << "nothing was asked while the folder was locked";
  held.reset();  // the first run ends
  run.join();
  EXPECT_EQ(outcome, TUpdaterController::Outcome::Updated) << view.detail;
  EXPECT_EQ(Md5(dir / "home/db/dbaddon.kvb"), Md5(dir / "srv/dbaddon.kvb"));
  EXPECT_EQ(view.notices.front(), "Another update of this database folder is running: waiting for it to end.");

  // A run waiting for the lock can be cancelled.
  held = std::make_unique<FolderLock>(paths.DatabaseDir);
  ASSERT_TRUE(held->TryLock());
  Signal waiting_again;
  saw_waiting = false;
  waiting_view.waiting = &waiting_again;
  TUpdaterController third(&waiting_view, paths, options);
  std::thread cancelled([&] {
    outcome = third.Update();
    waiting_again.Set();
  });
  waiting_again.promise.get_future().wait();
  EXPECT_TRUE(saw_waiting);
  third.Cancel();
  cancelled.join();
  EXPECT_EQ(outcome, TUpdaterController::Outcome::Cancelled);
}

// A password in the update address never shows in what a user or a log sees.
TEST_F(UpdaterTest, APasswordInTheAddressIsNeverShown) {
  fs::create_directories(dir / "srv");
  LocalServer server(dir / "srv");
  const std::string url = server.Url("404/");
  const std::string with_password = url.substr(0, 7) + "kelvo:s3cret@" + url.substr(7);
  options.update_url = with_password;
  TUpdaterController c(&view, paths, options);
  EXPECT_EQ(c.Update(), TUpdaterController::Outcome::Failed);
  for (const std::string& text : {view.message, view.detail}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvo:***@"), std::string::npos) << text;
  }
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
