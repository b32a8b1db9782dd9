/*
 * Checks how the statistics UID is kept and what is sent along with it. Constructing a TStatistic
 * settles the UID from its file and, when one is passed, a registry, here the in-memory
 * MemoryRegistry; the tests then read both places back. The data tests compare the JSON with and
 * without the user's permission. The last test posts to a local server and catches the error
 * report in a vector in place of sending it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "report/statistics.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"

using namespace kv;

TEST(Statistics, TheUidIsKeptInItsFileAndADamagedFileGivesANewOne) {
  kvtest::TempDir dir;
  const auto file = dir / "User" / "init.dat";
  TStatistic first(file);
  // 32 hex digits and 4 hyphens, a GUID without its braces. An empty UID has to stop the test,
  // since searching for an empty string always succeeds at 0.
  ASSERT_EQ(first.UID().size(), 36u);
  EXPECT_EQ(first.UID(), UpperAscii(first.UID()));  // kept as made, sent in lower case
  EXPECT_EQ(ReadUidFile(file), first.UID());
  // The file is the XORed ZIP, not the text.
  EXPECT_EQ(kvtest::ReadFile(file).find(first.UID()), std::string::npos);
  // A second object on the same file takes over the stored UID and makes no new one.
  EXPECT_EQ(TStatistic(file).UID(), first.UID());

  kvtest::WriteFile(file, "not an archive at all");
  // A damaged file reads as an empty UID, the same result the constructor takes as a reason to
  // make and store a new one.
  EXPECT_EQ(ReadUidFile(file), "");
  TStatistic fresh(file);
  EXPECT_EQ(fresh.UID().size(), 36u);
  EXPECT_NE(fresh.UID(), first.UID());
  EXPECT_EQ(ReadUidFile(file), fresh.UID());
}

TEST(Statistics, DataWithAndWithoutTheUsersPermission) {
  kvtest::TempDir dir;
  TStatistic stat(dir / "init.dat");
  const std::string uid = LowerAscii(stat.UID());
  TSettingsModel s;
  s.ReportStatistics = false;
  EXPECT_EQ(stat.GetStatisticsData(s, {}), "{\"uid\":\"" + uid + "\"}");
  s.ReportStatistics = true;
  s.Language = "Deutsch";
  s.SkipPUA = true;
  // The four values in braces arrive as ignore_list, quarantine, logs and autorun, with numbers
  // and flags alike sent as strings. auto_update, use_proxy and ignore_big are not set here, so
  // their expected values are the defaults of TSettingsModel.
  EXPECT_EQ(stat.GetStatisticsData(s, {3, 2, 1, true}),
            "{\"uid\":\"" + uid +
                "\",\"settings\":{\"language\":\"Deutsch\",\"ignore_list\":\"3\",\"quarantine\":\"2\",\"logs\":\"1\","
                "\"autorun\":\"1\",\"auto_update\":\"1\",\"use_proxy\":\"0\",\"ignore_big\":\"1\","
                "\"ignore_pua\":\"1\"}}");
  const auto info = nlohmann::json::parse(stat.GetSystemInfoData());
  EXPECT_EQ(info["uid"], uid);
  // The amount has to be a JSON string of digits: get throws on a JSON number, and stoull on text
  // that does not begin with one.
  EXPECT_GT(std::stoull(info["memory"].get<std::string>()), 0u);

  // The Security Center's products, each kind present only when it has one.
  stat.SetSecurityProducts([](const std::string& kind) -> std::optional<std::vector<platform::SecurityProduct>> {
    if (kind == "AntiVirusProduct") return std::vector<platform::SecurityProduct>{{"Defender", true}, {"Other AV", false}};
    if (kind == "FirewallProduct") return std::vector<platform::SecurityProduct>{};
    return std::nullopt;  // the query failed
  });
  const auto with_products = nlohmann::json::parse(stat.GetStatisticsData(s, {}));
  // Each inner pair begins with a string, so nlohmann::json builds an object here, product name to
  // "1" or "0", and not an array. An empty list and a failed query both leave their kind out.
  EXPECT_EQ(with_products["antivirus"], (nlohmann::json{{"Defender", "1"}, {"Other AV", "0"}}));
  EXPECT_FALSE(with_products.contains("anti_spyware"));
  EXPECT_FALSE(with_products.contains("firewall"));
  s.ReportStatistics = false;
  EXPECT_FALSE(nlohmann::json::parse(stat.GetStatisticsData(s, {})).contains("antivirus"));
}

namespace {
// HKEY_CURRENT_USER as a map of key paths to their values, for the UID.
class MemoryRegistry final : public platform::Registry {
 public:
  // Holds a copy of the key's values from the moment it was opened; a later SetValue does not show
  // in it.
  struct Key final : platform::RegistryKey {
    std::map<std::string, platform::RegValue> values;
    std::vector<std::string> SubKeyNames() const override { return {}; }
    std::vector<std::string> ValueNames() const override {
      std::vector<std::string> names;
      for (const auto& [name, v] : values) names.push_back(name);
      return names;
    }
    std::optional<platform::RegValue> Value(const std::string& name) const override {
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    }
  };
  // Keyed by path alone: root and view are ignored, and paths compare case-sensitively, unlike in
  // the Windows registry.
  std::map<std::string, std::map<std::string, platform::RegValue>> keys;
  bool Available() const override { return true; }
  std::unique_ptr<platform::RegistryKey> OpenKey(platform::RegRoot, const std::string& path,
                                                 platform::RegView) const override {
    const auto it = keys.find(path);
    if (it == keys.end()) return nullptr;
    auto key = std::make_unique<Key>();
    key->values = it->second;
    return key;
  }
  platform::Result SetValue(platform::RegRoot, const std::string& path, const platform::RegValue& value,
                            platform::RegView) override {
    // Creates the key if it is absent, so an unwanted write to a missing key leaves an entry that
    // the test can count.
    keys[path][value.name] = value;
    return platform::Result::Ok();
  }
  platform::Result DeleteValue(platform::RegRoot, const std::string&, const std::string&, platform::RegView) override {
    return platform::Result::Fail("not here");
  }
  platform::Result DeleteKeyTree(platform::RegRoot, const std::string&, platform::RegView) override {
    return platform::Result::Fail("not here");
  }
  platform::Result SaveKeyTree(platform::RegRoot, const std::string&, const std::filesystem::path&,
                               platform::RegView) override {
    return platform::Result::Fail("not here");
  }
  platform::Result RestoreKeyTree(platform::RegRoot, const std::string&, const std::filesystem::path&,
                                  platform::RegView) override {
    return platform::Result::Fail("not here");
  }
  // Looks into the map without creating anything. A missing key and a missing value both give an
  // empty string, so the caller counts the keys as well.
  std::string Uid() const {
    const auto key = keys.find("Software\\Kelvo\\Sweeper");
    if (key == keys.end() || !key->second.count("UID")) return "";
    return platform::RegValueText(key->second.at("UID"));
  }
};
}  // namespace

TEST(Statistics, TheUidOfTheFileAndOfTheRegistryAgree) {
  const std::string key = "Software\\Kelvo\\Sweeper";
  const std::string a = "11111111-2222-3333-4444-555555555555", b = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  struct Case {
    const char* what;
    // An empty string means that the place holds no UID before the object is made.
    std::string file, registry;
    bool key_exists;
    const char* kept;  // "file", "registry", or "new"
  } cases[] = {
      {"only the registry has one", "", a, true, "registry"},
      {"only the file has one", a, "", true, "file"},
      {"both the same", a, a, true, "file"},
      {"both differ", a, b, true, "new"},
      {"neither", "", "", true, "new"},
      {"no key: nothing written to the registry", "", "", false, "new"},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const auto file = dir / "init.dat";
    if (!c.file.empty()) {
      // WriteUidFile returns the error text, which is empty on success.
      ASSERT_EQ(WriteUidFile(file, c.file), "");
    }
    MemoryRegistry registry;
    // The bare subscript is enough to create the key, still without values.
    if (c.key_exists) registry.keys[key];
    if (!c.registry.empty()) registry.keys[key]["UID"] = platform::RegStringValue("UID", c.registry);
    const TStatistic stat(file, &registry);
    // kept is turned into a std::string because == on two char pointers would compare addresses.
    // For "new" the result is empty, which selects the checks below.
    const std::string expected = std::string(c.kept) == "file" ? c.file : std::string(c.kept) == "registry" ? c.registry : "";
    if (expected.empty()) {
      EXPECT_EQ(stat.UID().size(), 36u) << c.what;
      EXPECT_NE(stat.UID(), a) << c.what;
      // When file and registry disagree neither wins: with a in one and b in the other, the UID
      // must be a third value, and both places must hold it afterwards.
      EXPECT_NE(stat.UID(), b) << c.what;
    } else {
      EXPECT_EQ(stat.UID(), expected) << c.what;
    }
    EXPECT_EQ(ReadUidFile(file), stat.UID()) << c.what;
    EXPECT_EQ(registry.Uid(), c.key_exists ? stat.UID() : "") << c.what;
    EXPECT_EQ(registry.keys.count(key), c.key_exists ? 1u : 0u) << c.what;
  }
}

TEST(Statistics, TheUpdateQueryCarriesTheSystemDescriptionEncoded) {
  const std::string q = GetUpdateQuery();
  EXPECT_EQ(q.rfind("?v=", 0), 0u);
  EXPECT_NE(q.find("&p=1&a=64&os="), std::string::npos);
  EXPECT_EQ(q.find(' '), std::string::npos);  // a URL holds no blank
  // The encoded form of " (Version " from the system description: %20 is the blank and %28 the
  // opening parenthesis.
  EXPECT_NE(q.find("%20%28Version%20"), std::string::npos) << q;
}

TEST(Statistics, TheUninstallNoticeTriesThreeTimesAndReportsTheLastAnswer) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir / "srv");
  kvtest::LocalServer server(dir / "srv", KV_TEST_SERVER_SCRIPT, dir / "requests.log");
  TStatistic stat(dir / "init.dat");
  std::vector<std::string> reports;
  // The transport is shared by the whole process and captures the local vector by reference, so it
  // is reset before the test returns.
  TReportError::SetTransport([&](const ReportSettings&, const std::string& body) { reports.push_back(body); });
  TReportError::Enable("http://reports.invalid/", false, "", "", "", "");
  const std::string dir_url = server.Url("500/");
  // The query already begins with "?", so the UID is joined on with "&", in lower case.
  EXPECT_EQ(stat.UninstallUrl("http://h/"), "http://h/bind/uninstall.php" + GetUpdateQuery() + "&uid=" +
                                               LowerAscii(stat.UID()));
  EXPECT_FALSE(stat.InformUninstall(stat.UninstallUrl(dir_url), {}));
  // Has to come before reports is read, as a report still pending would not be in it yet.
  TReportError::WaitForPending(5000);
  std::string log = kvtest::ReadFile(dir / "requests.log");
  size_t posts = 0;
  // Stepping one character past each match lets the next search find the following request and not
  // the same one again.
  for (size_t at = 0; (at = log.find("POST /500/bind/uninstall.php", at)) != std::string::npos; ++at) ++posts;
  EXPECT_EQ(posts, 3u);
  // Three failed attempts make one report, not three.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("-IUninst.timeout (Internal Server Error:500)"), std::string::npos) << reports[0];
  EXPECT_TRUE(stat.InformUninstall(stat.UninstallUrl(server.Url()), {}));  // 200 at once
  TReportError::Disable();
  TReportError::SetTransport(nullptr);
}
