// The JSON scan report: one object per threat of a scan log, each with the
// report's identifier, an anonymous user identifier, program and system
// facts and the threat's details; and its upload to the log-collection
// address ("scanlog" below the update folder), on threads of their own.
//
// An object's members, in this order, those marked * left out when empty:
//   _id      MD5 of the report identifier + the object's number (from 0)
//   pack_id* userid* logver ("1") apphash ({"hash","size"}, or "" when both
//   are empty) code* ver* app* winver* skin* date ("yyyy.mm.dd hh:mm")
//   threat_type* path virus_name* object_type*, the extra pairs (the scan
//   log's: regpath, scantime, scankind, upd) and file (raw JSON)
// The document is the array of these, without blanks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json_utils.h"

namespace kv {

// What the common fields are computed from.
struct JsonReportFacts {
  std::string processor_name;  // "Unknown processor" when it cannot be told
  std::string os_name;         // the platform's name for the system
  int os_major = 0;            // and its major version
  std::string user_id;         // the logon user's identity (Linux: the user id)
  std::filesystem::path program_file;
  std::string system_description;  // "winver": product, " x64", " (version ...)"
  std::string build;               // the program's file version
  double now = 0;                  // local time, days since 1899-12-30
};

// The facts of this machine, this user and this program, now.
JsonReportFacts LocalReportFacts();

class TJsonReport {
 public:
  virtual ~TJsonReport() = default;

  // Appends one threat object. `pairs` are (name, already escaped value).
  void AddThreat(const std::string& path, const std::string& virus_name, const std::string& threat_type,
                 const std::string& object_type, const std::vector<std::pair<std::string, std::string>>& pairs,
                 const std::string& file_object, bool proactive);
  size_t Count() const { return fReportObject.size(); }
  std::string ToString() const;
  const std::string& ScanID() const { return fScanID; }
  const std::string& UserID() const { return fUserID; }

 protected:
  explicit TJsonReport(JsonReportFacts facts) : facts_(std::move(facts)) {}
  virtual void InitCommonFields() = 0;

  JsonReportFacts facts_;
  std::vector<TJsonObject> fReportObject;
  std::string fUserID, fScanID, fAppmd_hash, fAppmd_size, fcode, fwinver, fappid, fSkin;
};

// The report the program sends: its identifiers and facts, application "kvsw".
class TJsonReportZarn final : public TJsonReport {
 public:
  explicit TJsonReportZarn(JsonReportFacts facts);

 private:
  void InitCommonFields() override;
};

// A date-time (days since 1899-12-30) as the report's "upd": "mm.dd-hh:mm".
std::string ReportUpdText(double days);

// The upload body: "data=" + the report with every "&" as "@amp;" +
// "&code=&ver=" + the version text.
std::string ScanReportBody(const std::string& report_json, const std::string& version_text);

// Starts one upload (a POST of `body` to `url`, through the proxy when both
// its address and port are given) and returns at once; a failure ends
// silently.
void SendScanReport(const std::string& url, const std::string& body, const std::string& proxy_address,
                    const std::string& proxy_port, const std::string& proxy_user,
                    const std::string& proxy_password);
// Runs `work` (an upload) on a thread of its own; a failure ends silently.
void RunUpload(std::function<void()> work);
// Waits until the uploads under way have ended, at most `milliseconds`;
// true when none is left.
bool WaitForSending(int milliseconds);

}  // namespace kv
