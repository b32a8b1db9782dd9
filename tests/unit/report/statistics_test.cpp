#include <gtest/gtest.h>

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
  ASSERT_EQ(first.UID().size(), 36u);
  EXPECT_EQ(first.UID(), UpperAscii(first.UID()));  // kept as made, sent in lower case
  EXPECT_EQ(ReadUidFile(file), first.UID());
  // The file is the XORed ZIP, not the text.
  EXPECT_EQ(kvtest::ReadFile(file).find(first.UID()), std::string::npos);
  EXPECT_EQ(TStatistic(file).UID(), first.UID());

  kvtest::WriteFile(file, "not an archive at all");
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
  EXPECT_EQ(stat.GetStatisticsData(s, {3, 2, 1, true}),
            "{\"uid\":\"" + uid +
                "\",\"settings\":{\"language\":\"Deutsch\",\"ignore_list\":\"3\",\"quarantine\":\"2\",\"logs\":\"1\","
                "\"autorun\":\"1\",\"auto_update\":\"1\",\"use_proxy\":\"0\",\"ignore_big\":\"1\","
                "\"ignore_pua\":\"1\"}}");
  const auto info = nlohmann::json::parse(stat.GetSystemInfoData());
  EXPECT_EQ(info["uid"], uid);
  EXPECT_GT(std::stoull(info["memory"].get<std::string>()), 0u);
}

TEST(Statistics, TheUpdateQueryCarriesTheSystemDescriptionEncoded) {
  const std::string q = GetUpdateQuery();
  EXPECT_EQ(q.rfind("?v=", 0), 0u);
  EXPECT_NE(q.find("&p=1&a=64&os="), std::string::npos);
  EXPECT_EQ(q.find(' '), std::string::npos);  // a URL holds no blank
  EXPECT_NE(q.find("%20%28Version%20"), std::string::npos) << q;
}

TEST(Statistics, TheUninstallNoticeTriesThreeTimesAndReportsTheLastAnswer) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir / "srv");
  kvtest::LocalServer server(dir / "srv", KV_TEST_SERVER_SCRIPT, dir / "requests.log");
  TStatistic stat(dir / "init.dat");
  std::vector<std::string> reports;
  TReportError::SetTransport([&](const ReportSettings&, const std::string& body) { reports.push_back(body); });
  TReportError::Enable("http://reports.invalid/", false, "", "", "", "");
  const std::string dir_url = server.Url("500/");
  EXPECT_EQ(stat.UninstallUrl("http://h/"), "http://h/bind/uninstall.php" + GetUpdateQuery() + "&uid=" +
                                               LowerAscii(stat.UID()));
  EXPECT_FALSE(stat.InformUninstall(stat.UninstallUrl(dir_url), {}));
  TReportError::WaitForPending(5000);
  std::string log = kvtest::ReadFile(dir / "requests.log");
  size_t posts = 0;
  for (size_t at = 0; (at = log.find("POST /500/bind/uninstall.php", at)) != std::string::npos; ++at) ++posts;
  EXPECT_EQ(posts, 3u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("-IUninst.timeout (Internal Server Error:500)"), std::string::npos) << reports[0];
  EXPECT_TRUE(stat.InformUninstall(stat.UninstallUrl(server.Url()), {}));  // 200 at once
  TReportError::Disable();
  TReportError::SetTransport(nullptr);
}
