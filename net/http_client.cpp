/*
 * Fetches and posts over HTTP with libcurl, into a string or a file, with limits on size and time.
 * Get, Post and Download each fill a Transfer and hand it to Perform, which sets up the shared
 * handle and runs the request. Meanwhile libcurl calls back into the Transfer, where the callbacks
 * store data and note why they stopped. Perform then turns those notes into an error text. The
 * client has one handle, so its requests must run one after another.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/long_path.h"

namespace kv {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe in every libcurl build, so clients created on several
  // threads must not run it twice or at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpResult::Describe() const {
  // A transport error wins over the status. Otherwise the text reads like "Not Found (404)", or
  // "HTTP (404)" when the server sent no phrase.
  if (!error.empty()) return error;
  return (reason.empty() ? std::string("HTTP") : reason) + " (" + std::to_string(status) + ")";
}

// What one request receives: into a text (with its cap) or a file descriptor
// (with its cap), and the status line of the last answer.
struct HttpClient::Transfer {
  // When this is null, OnData writes to `fd` instead, so one of the two must be set.
  std::string* body = nullptr;
  int fd = -1;
  uint64_t max = 0;
  uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  std::string status_line;
  const Progress* progress = nullptr;
  std::atomic<bool>* aborted = nullptr;
  std::string post_body;
  std::string content_type;
  bool post = false;
  // Time limits kept by OnProgress: the stall (no byte either way for
  // `stall`) and the overall deadline (none when `has_deadline` is false).
  using Clock = std::chrono::steady_clock;
  Clock::duration stall{};
  Clock::time_point last_move{};
  // -1 matches no real count, so the first progress call registers as movement and starts the
  // stall clock.
  curl_off_t last_down = -1, last_up = -1;
  bool has_deadline = false;
  Clock::time_point deadline{};
  long limit_s = 0;
  bool stalled = false;
  bool over_time = false;
  bool answered = false;  // a status line came

  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    // Checked before anything is stored, so the target never exceeds `max`: with a cap of 100 and
    // 90 received, 10 more pass and 11 end the transfer.
    if (t->received + n > t->max) {
      t->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    if (t->body) {
      t->body->append(data, n);
    } else {
      // A write may take just part of the data, so it repeats until the whole block is out. An
      // interrupted call is tried again.
      for (size_t done = 0; done < n;) {
        const ssize_t w = WriteSome(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          t->write_error = std::strerror(errno);
          // Any return other than `n` makes libcurl fail the transfer; `write_error` keeps the
          // real cause for Perform.
          return 0;
        }
        done += static_cast<size_t>(w);
      }
    }
    t->received += n;
    return n;
  }
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    // Each answer (a redirect's too) starts with its status line.
    if (n > 5 && std::strncmp(data, "HTTP/", 5) == 0) {
      t->answered = true;
      // A later answer overwrites the line, so after redirects the final answer's phrase remains.
      // The loop strips the line ending from it.
      t->status_line.assign(data, n);
      while (!t->status_line.empty() && (t->status_line.back() == '\r' || t->status_line.back() == '\n'))
        t->status_line.pop_back();
    }
    return n;
  }
  // libcurl calls this at least once a second, also while nothing moves.
  static int OnProgress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(self);
    // A stop request from another thread takes effect here, at the next progress call. Returning
    // non-zero makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
    if (t->aborted->load()) return 1;
    const Clock::time_point clock = Clock::now();
    // Movement in either direction resets the stall clock, so a long upload does not count as
    // silence. A stall limit of 0 turns the check off.
    if (now != t->last_down || up != t->last_up) {
      t->last_down = now;
      t->last_up = up;
      t->last_move = clock;
    } else if (t->stall.count() > 0 && clock - t->last_move >= t->stall) {
      t->stalled = true;
      return 1;
    }
    // Unlike the stall, this deadline is not pushed back by progress, so a steady trickle cannot
    // run on forever.
    if (t->has_deadline && clock >= t->deadline) {
      t->over_time = true;
      return 1;
    }
    if (t->progress && *t->progress) (*t->progress)(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
    return 0;
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) { GlobalInit(); }
HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// An empty `error` means that the exchange completed, not that the server agreed: a 404 returns
// with its status and no error, so callers must check `status` too.
HttpResult HttpClient::Perform(const std::string& url, Transfer& t) {
  HttpResult result;
  t.aborted = &aborted_;
  if (aborted_) {
    result.error = "stopped";
    result.aborted = true;
    return result;
  }
  if (!handle_) handle_ = curl_easy_init();
  if (!handle_) {
    result.error = "the HTTP client could not be created";
    return result;
  }
  CURL* c = static_cast<CURL*>(handle_);
  // Since a reset clears the options, everything below must be set again for each request, and no
  // credentials or POST settings carry over.
  curl_easy_reset(c);  // the options go; the open connection stays
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be process-wide in a program
  // with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is held to the same two schemes, so a server cannot send the client to a local
  // file, for example.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_s);
  // The floor rate is libcurl's low-speed check; the stall and the overall
  // limit are kept by OnProgress, so that each ends with its own reason.
  if (settings_.min_rate_bytes_per_s > 0 && settings_.min_rate_window_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings_.min_rate_bytes_per_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings_.min_rate_window_s);
  }
  t.stall = std::chrono::seconds(settings_.stall_timeout_s);
  // The stall clock and the deadline both start here, so connecting counts against them.
  t.last_move = Transfer::Clock::now();
  if (t.limit_s > 0) {
    t.has_deadline = true;
    t.deadline = t.last_move + std::chrono::seconds(t.limit_s);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "KelvoSweeper/" KV_VERSION);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // libcurl leaves OnProgress uncalled unless this is 0; stopping, the stall limit and the
  // deadline all depend on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // No proxy in the settings: libcurl reads the environment's.
  if (!settings_.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, settings_.proxy.c_str());
  if (!settings_.proxy_user.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, settings_.proxy_user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, settings_.proxy_password.c_str());
  }
  if (!settings_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  // libcurl does not copy the header list, so it must live until curl_easy_perform returns.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (t.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Only the pointer is kept, so the body stays in the Transfer, which outlives the call. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.post_body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body.size()));
    const std::string type = "Content-Type: " + t.content_type;
    headers.reset(curl_slist_append(nullptr, type.c_str()));
    // The body goes at once: no "Expect: 100-continue" round trip first.
    curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  // "HTTP/1.1 404 Not Found": the phrase after the second blank.
  const size_t blank = t.status_line.find(' ');
  const size_t second = blank == std::string::npos ? std::string::npos : t.status_line.find(' ', blank + 1);
  // Without a second blank, as in "HTTP/2 404", the reason stays empty.
  if (second != std::string::npos) result.reason = t.status_line.substr(second + 1);
  if (code == CURLE_OK) return result;
  // Three causes share this code, so the flags tell them apart. A requested stop is tested first
  // and is the one that sets `aborted`.
  if (code == CURLE_ABORTED_BY_CALLBACK && aborted_) {
    result.error = "stopped";
    result.aborted = true;
  } else if (code == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    result.error = "the server did not answer in time (nothing came for " + std::to_string(settings_.stall_timeout_s) +
                   " s)";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && t.over_time) {
    result.error = "the transfer took longer than its limit of " + std::to_string(t.limit_s) + " s for " +
                   std::to_string(t.max) + " bytes";
  } else if (code == CURLE_OPERATION_TIMEDOUT && t.answered && settings_.min_rate_bytes_per_s > 0) {
    // Only the floor ends a transfer with a time-out once an answer came.
    result.error = "the server sent too slowly (fewer than " + std::to_string(settings_.min_rate_bytes_per_s) +
                   " bytes/s over " + std::to_string(settings_.min_rate_window_s) + " s)";
  } else if (t.too_large) {
    // A refusal by OnData reaches here as a plain write error, so its flags are consulted before
    // libcurl's own text.
    result.error = "the server sent more than " + std::to_string(t.max) + " bytes";
  } else if (!t.write_error.empty()) {
    result.error = "cannot write the download: " + t.write_error;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.error = std::string("the server did not answer in time (") + (error[0] ? error : "time-out") + ")";
  } else {
    // The buffer holds the more specific message, but libcurl may leave it empty; then the general
    // text for the code is used.
    result.error = error[0] ? error : curl_easy_strerror(code);
  }
  return result;
}

HttpResult HttpClient::Get(const std::string& url, std::string& body, size_t max_body) {
  // Emptied first, so a failed request cannot leave an earlier reply behind. It may still leave
  // part of the new one.
  body.clear();
  Transfer t;
  t.body = &body;
  t.max = max_body;
  return Perform(url, t);
}

HttpResult HttpClient::Post(const std::string& url, const std::string& content_type, const std::string& body,
                            std::string& reply, size_t max_reply) {
  reply.clear();
  Transfer t;
  t.body = &reply;
  t.max = max_reply;
  t.post = true;
  t.post_body = body;
  t.content_type = content_type;
  return Perform(url, t);
}

// The file is created or emptied before the request starts and is not removed on failure. It can
// hold a partial download or an error page, so the caller must check the result before using it.
HttpResult HttpClient::Download(const std::string& url, const std::filesystem::path& file, uint64_t max_bytes,
                                const Progress& progress) {
  Transfer t;
  t.max = max_bytes;
  t.progress = &progress;
  // The time the manifest's size takes at the floor rate, and a grace.
  if (settings_.min_rate_bytes_per_s > 0)
    t.limit_s = settings_.download_grace_s +
                static_cast<long>(std::min<uint64_t>(max_bytes / static_cast<uint64_t>(settings_.min_rate_bytes_per_s),
                                                     uint64_t{1} << 30));
  t.fd = OpenPath(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    HttpResult r;
    r.error = "cannot create " + file.string() + ": " + std::strerror(errno);
    return r;
  }
  HttpResult r = Perform(url, t);
  // Flushing can reveal a write failure that the writes themselves did not. An earlier error is
  // kept, since it is the first cause.
  if (FlushDescriptor(t.fd) != 0 && r.error.empty()) r.error = "cannot write " + file.string() + ": " + std::strerror(errno);
  ::close(t.fd);
  return r;
}

std::string UpdateUrlDir(const std::string& update_url, const std::string& built_in) {
  std::string dir = update_url.empty() ? built_in : update_url;
  // The closing slash lets a file name be appended directly.
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace kv
