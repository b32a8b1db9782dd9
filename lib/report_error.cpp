/*
 * Turns a failure into a small JSON text and posts it on a background thread, so the caller does
 * not wait for the transport. One state object behind one mutex holds the switch, the settings,
 * the transport and the number of posts under way. Send copies what it needs under the lock,
 * builds the text without it, counts the post and starts a detached thread that lowers the count
 * when done. WaitForPending sleeps on that count. Nothing is posted until both Enable and
 * SetTransport have been called.
 */
#include "lib/report_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/errors.h"

namespace kv {
namespace {

struct ReporterState {
  std::mutex mutex;
  bool enabled = false;
  ReportSettings settings;
  TReportError::Transport transport;
  int in_flight = 0;  // posts not yet ended
  std::condition_variable ended;
};

// Built on the first call, so a report from another static object's constructor finds it ready;
// the language makes that first call thread-safe.
ReporterState& State() {
  static ReporterState state;
  return state;
}

std::string OsDescription() {
  const bool is64 = sizeof(void*) == 8;
#ifdef _WIN32
  // RtlGetVersion tells the real version; GetVersionEx answers what the
  // program's manifest claims.
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  // The call reads this size to tell which structure it was given, so it is set first; a result of
  // 0 means success.
  info.dwOSVersionInfoSize = sizeof(info);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll ? reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  if (!get_version || get_version(&info) != 0) return "Unknown";
  const std::string sysname = "Windows";
  const unsigned long major = info.dwMajorVersion, minor = info.dwMinorVersion, build = info.dwBuildNumber;
#else
  utsname u{};
  if (uname(&u) != 0) return "Unknown";
  int major = 0, minor = 0, build = 0;
  // Reading stops at the first mismatch and leaves the rest at 0: "5.15.0-91-generic" gives 5, 15
  // and 0, and "6.1-rc2" gives 6, 1 and 0.
  std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
  const std::string sysname = u.sysname;
#endif
  return sysname + " (Version " + std::to_string(major) + "." +
         std::to_string(minor) + ", Build " + std::to_string(build) + ", " +
         (is64 ? "64-bit Edition" : "32-bit Edition") + ")";
}

}  // namespace

void TReportError::Enable(const std::string& url, bool use_proxy,
                          const std::string& proxy_address, const std::string& proxy_port,
                          const std::string& proxy_username, const std::string& proxy_password) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.settings = {url, use_proxy, proxy_address, proxy_port, proxy_username, proxy_password};
  s.enabled = true;
}

// Settings and transport stay stored, and posts already started run to their end.
void TReportError::Disable() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.enabled = false;
}

bool TReportError::WaitForPending(int milliseconds) {
  auto& s = State();
  std::unique_lock lock(s.mutex);
  // The wait releases the mutex, which lets finishing posts lower the count; with none under way
  // it returns true at once, and on timeout false.
  return s.ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return s.in_flight == 0; });
}

bool TReportError::IsEnabled() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.enabled;
}

void TReportError::SetTransport(Transport transport) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.transport = std::move(transport);
}

void TReportError::Send(const std::string& message, const std::string& note) {
  if (!IsEnabled()) return;
  Send(EReportError(message), note);
}

namespace {
// The report's writer puts strings between double quotes and escapes nothing
// but the double quote: the backslash replacement that follows must turn a
// Windows path into one with single forward slashes.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}
}  // namespace

std::string TReportError::BuildReport(const std::exception& e, const std::string& note) {
  const std::pair<const char*, std::string> members[] = {
      {"os", OsDescription()},
      {"platform", "win64"},
      {"note", note},
      {"class", ExceptionClassName(e)},
      {"message", e.what()},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    AppendQuoted(out, name);
    out += ':';
    AppendQuoted(out, value);
    out += ',';
  }
  // No stack trace is captured, so the trace object is empty.
  out += "\"stack\":{}}";
  return out;
}

void TReportError::Send(const std::exception& e, const std::string& note) {
  try {
    ReportSettings settings;
    Transport transport;
    {
      auto& s = State();
      std::lock_guard lock(s.mutex);
      if (!s.enabled) return;
      // Copies, so a later Enable or SetTransport cannot change a report already being sent.
      settings = s.settings;
      transport = s.transport;
    }
    std::string body = BuildReport(e, note);
    std::replace(body.begin(), body.end(), '\\', '/');
    if (!transport) return;
    {
      // Counted before the thread exists, so a WaitForPending called right after Send cannot miss
      // this post.
      std::lock_guard lock(State().mutex);
      ++State().in_flight;
    }
    std::thread([settings = std::move(settings), body = std::move(body),
                 transport = std::move(transport)] {
      try {
        transport(settings, body);
      } catch (...) {
        // A failed post ends silently: reporting never disturbs the program.
      }
      // Outside the try block, so a transport that throws still lowers the count.
      auto& s = State();
      std::lock_guard lock(s.mutex);
      --s.in_flight;
      s.ended.notify_all();
    }).detach();
  } catch (...) {
  }
}

}  // namespace kv
