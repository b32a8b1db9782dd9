/*
 * Compares the scan report's JSON with fixed text, character for character where a scan log
 * produces it. Fixed supplies the machine and program facts and the clock, so hashes and dates
 * come out the same on each run. A log is filled through LogThreats and turned into text by
 * AsJson, and ScanReportBody then wraps that text for upload. The second test drives the report
 * class directly, without a log.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/md5.h"
#include "report/json_report.h"
#include "report/scan_log.h"
#include "tests/support/test_util.h"

using namespace kv;
using kv::platform::RegRoot;

namespace {

JsonReportFacts Fixed(const std::filesystem::path& program) {
  JsonReportFacts f;
  f.processor_name = "Test CPU";
  f.os_name = "Linux";
  f.os_major = 6;
  f.user_id = "1000";
  f.program_file = program;
  f.system_description = "Debian GNU/Linux 12 (bookworm) x64 (version 6.1.0)";
  f.build = "0.1.0.0";
  f.now = 46005.5;  // 2025-12-14 12:00
  return f;
}

ScanLogFacts NoFacts() { return {}; }

}  // namespace

TEST(JsonReport, ThreatsOfAScanLogWithTheirIdentifiersAndFacts) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "kvclean", "program bytes");
  std::vector<std::unique_ptr<TThreatBaseItem>> threats;
  threats.push_back(std::make_unique<TThreatFileItem>("/home/ann/a+b&c.exe", "Trojan.Win32.X", 5));
  threats.push_back(std::make_unique<TThreatRegKeyItem>(0, RegRoot::kLocalMachine, "SOFTWARE\\Evil", "Adware.Win32.K", 3));
  TScanLog log(NoFacts);
  log.ScanType = 180;
  log.TimeElapsed = 62;
  log.LogThreats(threats);
  const std::string text = log.AsJson(Fixed(dir / "kvclean"), 46005.25);

  // The identifiers chain: processor, OS name, major version 6 and user id 1000 run together give
  // the user hash; that hash plus the clock as "46005.5" gives the scan hash; the scan hash plus a
  // threat's index, 0 or 1, gives its _id.
  const std::string user = MD5ToString(MD5OfString("Test CPULinux61000"));
  const std::string scan = MD5ToString(MD5OfString(user + "46005.5"));
  const std::string app = MD5ToString(MD5OfString("program bytes"));
  const std::string common = "\"pack_id\":\"" + scan + "\",\"userid\":\"" + user +
                             "\",\"logver\":\"1\",\"apphash\":{\"hash\":\"" + app +
                             "\",\"size\":\"13\"},\"ver\":\"0.1.0.0\",\"app\":\"kvsw\","
                             "\"winver\":\"Debian GNU\\/Linux 12 (bookworm) x64 (version 6.1.0)\","
                             "\"date\":\"2025.12.14 12:00\",";
  // 62 seconds read as 1 m 2 s, and the .25 of AsJson's second argument is a quarter of a day,
  // hence 06:00 on 14 December.
  const std::string tail = "\"scantime\":\"1 m 2 s\",\"scankind\":\"Quick\",\"upd\":\"12.14-06:00\",\"file\":{}}";
  EXPECT_EQ(text,
            "[{\"_id\":\"" + MD5ToString(MD5OfString(scan + "0")) + "\"," + common +
                "\"path\":\"\\/home\\/ann\\/a\\u002Bb&c.exe\",\"virus_name\":\"Trojan.Win32.X\","
                "\"object_type\":\"TThreatFileItem\",\"regpath\":\"\"," + tail +
                ",{\"_id\":\"" + MD5ToString(MD5OfString(scan + "1")) + "\"," + common +
                "\"path\":\"\",\"virus_name\":\"Adware.Win32.K\",\"object_type\":\"TThreatRegKeyItem\","
                "\"regpath\":\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Evil\"," + tail + "]");
  EXPECT_TRUE(nlohmann::json::accept(text));

  // The upload body: "&" travels as "@amp;".
  const std::string body = ScanReportBody(text, "0.1.0.0");
  EXPECT_EQ(body.rfind("data=[{", 0), 0u);
  EXPECT_NE(body.find("a\\u002Bb@amp;c.exe"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 18), "&code=&ver=0.1.0.0");
  EXPECT_EQ(ScanReportBody(TScanLog(NoFacts).AsJson(Fixed(dir / "kvclean"), 0), "1.2"), "data=[]&code=&ver=1.2");
}

TEST(JsonReport, AProgramFileThatCannotBeReadLeavesApphashEmpty) {
  kvtest::TempDir dir;
  TJsonReportZarn report(Fixed(dir / "missing"));
  report.AddThreat("p", "v", "", "TThreatFileItem", {}, "", false);
  const auto doc = nlohmann::json::parse(report.ToString());
  // Without a readable program file the field is an empty string instead of an object with hash
  // and size, so a reader of the report meets both forms.
  EXPECT_EQ(doc[0]["apphash"], "");
  EXPECT_FALSE(doc[0].contains("file"));  // no file object given
  EXPECT_FALSE(doc[0].contains("threat_type"));
  EXPECT_EQ(report.Count(), 1u);
}
