// HttpClient: the program's HTTP requests (manifests, downloads, posts) over
// libcurl. Proxy and credentials come from the settings; with no proxy set,
// the standard environment (http_proxy, https_proxy, no_proxy) applies.
// Only http and https are spoken, redirects are followed a bounded number
// of times, a connection that does not open or a transfer that stalls ends
// with an error after its time-out, a transfer slower than a floor rate
// ends too (a server that sends a byte now and then never stalls), a
// download gets an overall time limit from its size, and Abort() from any
// thread ends a request in flight within about a second. A client makes one request at a
// time and keeps its connection open for the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kv {

struct HttpSettings {
  std::string proxy;     // "host" or "host:port"; empty: the environment's
  std::string user;      // server authentication when not empty
  std::string password;  // never written anywhere
  std::string proxy_user;      // the proxy's credentials, when not empty
  std::string proxy_password;
  long connect_timeout_s = 15;
  long stall_timeout_s = 30;  // no byte for this long ends a transfer
  // The floor: fewer than `min_rate_bytes_per_s` bytes a second, measured
  // over `min_rate_window_s` seconds, ends a transfer. 0 turns it off.
  long min_rate_bytes_per_s = 1024;
  long min_rate_window_s = 60;
  // A download of N bytes may take `download_grace_s` + N / the floor rate
  // seconds in all (the floor alone lets a server that sends in bursts,
  // fast enough now and then, hold a download for hours).
  long download_grace_s = 60;
  long max_redirects = 5;
};

struct HttpResult {
  long status = 0;      // the last answer's HTTP status; 0 when none came
  std::string reason;   // its reason phrase ("Not Found")
  std::string error;    // why the transfer failed; empty when it completed
  bool aborted = false; // ended by Abort()

  // A complete answer with status 200.
  bool Ok() const { return error.empty() && status == 200; }
  // "Not Found (404)" for an answer, else the transfer's error.
  std::string Describe() const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET into `body`; an answer longer than `max_body` bytes fails.
  HttpResult Get(const std::string& url, std::string& body, size_t max_body = 16 << 20);
  // POST `body` with its content type; the answer goes into `reply`.
  HttpResult Post(const std::string& url, const std::string& content_type, const std::string& body,
                  std::string& reply, size_t max_reply = 16 << 20);

  // Received and expected bytes (expected 0 when the server did not say).
  using Progress = std::function<void(uint64_t received, uint64_t expected)>;
  // GET streamed into `file` (created or truncated, mode 0600). More than
  // `max_bytes` (what the manifest names) fails at once, whatever the
  // server's Content-Length says; so does taking longer than the time
  // `max_bytes` allows (see download_grace_s). The file is left as far as
  // it got.
  HttpResult Download(const std::string& url, const std::filesystem::path& file, uint64_t max_bytes,
                      const Progress& progress = {});

  // Ends the request in flight (and every later one) from any thread.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Lets requests go out again after an Abort().
  void ClearAbort() { aborted_ = false; }

 private:
  struct Transfer;
  HttpResult Perform(const std::string& url, Transfer& t);

  HttpSettings settings_;
  std::atomic<bool> aborted_{false};
  // One handle for all of the client's requests (one at a time): its open
  // connection is used again by the next request to the same server.
  void* handle_ = nullptr;
};

// The update folder's address: the setting, or the built-in address when
// the setting is empty, with exactly one "/" at its end.
std::string UpdateUrlDir(const std::string& update_url, const std::string& built_in);

}  // namespace kv
