// TReportError: background reports of unexpected failures, each with a short
// note naming the place ("*dbload", "-Crypt1:<path>").
//
// Each module (the engine library, a program) has its own reporter state. It
// is disabled until Enable() is called; while disabled, Send() returns at once
// and nothing is built or sent. The engine library never enables its reporter.
//
// Delivery goes through a transport that the program installs (the HTTP client
// posts the report body to the endpoint); without one, enabled reports are
// rendered and then dropped.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kv {

struct ReportSettings {
  std::string url;
  bool use_proxy = false;
  std::string proxy_address;
  std::string proxy_port;
  std::string proxy_username;
  std::string proxy_password;
};

class TReportError {
 public:
  // Posts `body` (JSON, backslashes already turned into "/") with the settings
  // as they were when the report was sent. Runs on a background thread.
  using Transport = std::function<void(const ReportSettings&, const std::string& body)>;

  static void Enable(const std::string& url, bool use_proxy, const std::string& proxy_address,
                     const std::string& proxy_port, const std::string& proxy_username,
                     const std::string& proxy_password);
  static void Disable();
  static bool IsEnabled();
  static void SetTransport(Transport transport);
  // Waits until the posts under way have ended, at most `milliseconds`
  // (a program about to end gives its last reports a moment); true when
  // none is left.
  static bool WaitForPending(int milliseconds);

  // Reports a plain message; it carries the class EReportError.
  static void Send(const std::string& message, const std::string& note);
  // Reports an exception. Never raises.
  static void Send(const std::exception& e, const std::string& note);

  // The report text for an exception: compact JSON with "os", "platform",
  // "note", "class", "message" and "stack" (an empty object: no trace is
  // captured), before the backslash replacement.
  static std::string BuildReport(const std::exception& e, const std::string& note);
};

}  // namespace kv
