/*
 * Builds a JSON array of threats and posts finished text to a server in the background. The
 * constructor derives the identifiers from the facts, so the facts must be complete by then;
 * AddThreat copies the results into one more object per call and ToString joins the objects.
 * Uploading knows nothing of the report: it takes a ready body and runs the POST on a detached
 * thread. A counter behind a mutex, shared by the whole process, is what WaitForSending watches to
 * learn that those threads are done.
 */
#include "report/json_report.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/program_info.h"
#include "lib/date_time.h"
#include "lib/file_stream.h"
#include "lib/md5.h"
#include "lib/report_error.h"
#include "net/http_client.h"
#include "platform/host_info.h"

namespace kv {
namespace {

// A date-time (days since 1899-12-30, local) in a strftime format.
std::string FormatDays(double days, const char* format) {
  // Day 25569 is 1970-01-01, so 25569.5 becomes 43200 seconds and prints as 12:00. Rounding
  // matters: a fraction stored slightly too small would otherwise lose a second, and with it
  // perhaps the minute.
  const std::time_t t = static_cast<std::time_t>(std::llround((days - 25569.0) * 86400.0));
  const std::tm tm = UtcFields(t);  // the value is local time already
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

double LocalNow() { return LocalDateTime(std::time(nullptr)); }

// Uploads under way.
struct Uploads {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};
Uploads& UploadState() {
  static Uploads u;
  return u;
}

}  // namespace

JsonReportFacts LocalReportFacts() {
  JsonReportFacts f;
  f.processor_name = platform::HostProcessorName();
  const platform::HostSystem system = platform::HostSystemFacts();
  f.os_name = system.name;
  f.os_major = system.major;
  f.user_id = platform::HostUserId();
  f.program_file = platform::HostProgramFile();
  // The product's name as the system gives it, " x64", and its version.
  std::string product = system.product;
  product.erase(std::remove(product.begin(), product.end(), '"'), product.end());
  f.system_description = product + " x64 (version " + system.release + ")";
  f.build = GetVersionText();
  f.now = LocalNow();
  return f;
}

void TJsonReport::AddThreat(const std::string& path, const std::string& virus_name, const std::string& threat_type,
                            const std::string& object_type,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& file_object, bool /*proactive: accepted, not written*/) {
  TJsonObject o;
  // The size is read before the object is appended, so the first threat hashes the scan identifier
  // followed by "0", the second by "1". The closing true keeps a member even when its value is
  // empty.
  AddJsonPair(&o, "_id", MD5ToString(MD5OfString(fScanID + std::to_string(fReportObject.size()))), true);
  AddJsonPair(&o, "pack_id", fScanID);
  AddJsonPair(&o, "userid", fUserID);
  AddJsonPair(&o, "logver", "1", true);
  if (fAppmd_hash.empty() && fAppmd_size.empty()) AddJsonPair(&o, "apphash", "", true);
  else o.AddObject("apphash", MakeJsonObject({"hash", fAppmd_hash, "size", fAppmd_size}));
  AddJsonPair(&o, "code", fcode);
  AddJsonPair(&o, "ver", facts_.build);
  AddJsonPair(&o, "app", fappid);
  AddJsonPair(&o, "winver", fwinver);
  AddJsonPair(&o, "skin", fSkin);
  AddJsonPair(&o, "date", FormatDays(facts_.now, "%Y.%m.%d %H:%M"), true);
  AddJsonPair(&o, "threat_type", threat_type);
  AddJsonPair(&o, "path", path, true);
  AddJsonPair(&o, "virus_name", virus_name);
  AddJsonPair(&o, "object_type", object_type);
  for (const auto& [name, value] : pairs) o.AddRaw(name, value);
  if (!file_object.empty()) o.AddVerbatim("file", file_object);
  fReportObject.push_back(std::move(o));
}

std::string TJsonReport::ToString() const {
  std::string out = "[";
  for (size_t i = 0; i < fReportObject.size(); ++i) {
    if (i) out += ',';
    out += fReportObject[i].ToString();
  }
  return out + "]";
}

// The call stands here because the function is still pure virtual while the base constructor runs.
TJsonReportZarn::TJsonReportZarn(JsonReportFacts facts) : TJsonReport(std::move(facts)) { InitCommonFields(); }

void TJsonReportZarn::InitCommonFields() {
  fUserID = MD5ToString(MD5OfString(facts_.processor_name + facts_.os_name + std::to_string(facts_.os_major) +
                                    facts_.user_id));
  char now[64];
  // Fifteen digits leave ten decimals for a five-digit day number, far finer than a second.
  // fUserID has to be set before the hash below, which includes it.
  std::snprintf(now, sizeof now, "%.15g", facts_.now);
  fScanID = MD5ToString(MD5OfString(fUserID + now));
  try {
    TFileStreamReadOnly program(facts_.program_file);
    fAppmd_hash = MD5ToString(MD5OfStream(program));
    fAppmd_size = std::to_string(program.Size());
  } catch (const std::exception& e) {
    // Both are cleared together: if the size fails after the hash succeeded, apphash must not
    // carry half a pair.
    fAppmd_hash.clear();
    fAppmd_size.clear();
    TReportError::Send(e, "-InitCommonFields");
  }
  fwinver = facts_.system_description;
  fappid = "kvsw";
}

std::string ReportUpdText(double days) { return FormatDays(days, "%m.%d-%H:%M"); }

std::string ScanReportBody(const std::string& report_json, const std::string& version_text) {
  std::string data;
  data.reserve(report_json.size() + 32);
  for (char c : report_json) {
    // A bare & would end the data field of the form, so a&b travels as a@amp;b.
    if (c == '&') data += "@amp;";
    else data += c;
  }
  return "data=" + data + "&code=&ver=" + version_text;
}

void SendScanReport(const std::string& url, const std::string& body, const std::string& proxy_address,
                    const std::string& proxy_port, const std::string& proxy_user,
                    const std::string& proxy_password) {
  HttpSettings http;
  http.connect_timeout_s = 10;
  http.stall_timeout_s = 10;
  if (!proxy_address.empty() && !proxy_port.empty()) {
    http.proxy = proxy_address + ":" + proxy_port;
    http.proxy_user = proxy_user;
    http.proxy_password = proxy_password;
  }
  // The closure copies its values, since the references passed in may be gone before the thread
  // runs.
  RunUpload([http, url, body] {
    HttpClient client(http);
    std::string reply;
    client.Post(url, "application/x-www-form-urlencoded", body, reply);
  });
}

void RunUpload(std::function<void()> work) {
  Uploads& u = UploadState();
  {
    std::lock_guard lock(u.lock);
    // Counted before the thread exists, so a WaitForSending called right afterwards can't find
    // zero too early.
    ++u.running;
  }
  try {
    std::thread([work = std::move(work)] {
      // An exception that left a thread's function would end the whole process through
      // std::terminate.
      try {
        work();
      } catch (...) {
        // A failed upload ends silently.
      }
      Uploads& state = UploadState();
      std::lock_guard lock(state.lock);
      --state.running;
      state.ended.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    {
      // The thread never started and so won't lower the count itself; without this, WaitForSending
      // would run to its timeout.
      std::lock_guard lock(u.lock);
      --u.running;
    }
    TReportError::Send(e, "-SendScanReport");
  }
}

bool WaitForSending(int milliseconds) {
  Uploads& u = UploadState();
  std::unique_lock lock(u.lock);
  // The condition is tested first, so with nothing running this returns true at once; on a timeout
  // it returns false and the uploads go on.
  return u.ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return u.running == 0; });
}

}  // namespace kv
