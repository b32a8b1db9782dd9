/*
 * Batches file digests and sizes, posts them to the lookup service and reports the files its reply
 * names. InsertFile runs on the callers' threads and fills a batch. A full batch is handed to a
 * sender thread, and SenderLoop posts it with the lock released. RequestDone then reads the reply
 * and starts the next queued batch. One mutex guards the shared state, and the in-flight flag
 * keeps a second request from starting. FlushAndSend must come before WaitFor, or a partly filled
 * batch stays unsent.
 */
#include "scan/cloud_lookup.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lib/file_stream.h"
#include "lib/main_thread.h"

namespace kv {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reply element "<32 hex digits>:<size>": the digest, and the size read
// as a signed 32-bit number (-1 when it is not one). False when the digest
// is not there.
bool ParseKey(const std::string& text, TMD5Digest& md5, int64_t& size) {
  // The loop below reads 32 characters without further bounds checks, so shorter text has to be
  // refused here.
  if (text.size() < 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit gives the high four bits: "a3" becomes 10 << 4 | 3 = 163.
    md5[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  size = -1;
  // Index 32 holds the separator, so the size starts at 33. Text that ends there keeps size -1.
  if (text.size() > 33) {
    const std::string digits = text.substr(33);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it; a stale value would make a good size
    // look bad.
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    // The whole rest must be a number: "1024" gives 1024, while "12x" and "4294967296" leave -1.
    // strtoll skips a leading blank, so that is refused separately.
    if (!digits.empty() && *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX && digits[0] != ' ')
      size = v;
  }
  return true;
}

}  // namespace

TFileSignature::TFileSignature(const std::string& file_name, const TMD5Digest* known_md5) : fFileName(file_name) {
  if (known_md5) {
    fMD5 = *known_md5;
  } else {
    TFileStreamReadOnly stream(file_name);
    fMD5 = MD5OfStream(stream);
  }
  struct stat st {};
  // A failed stat does not raise; the signature stays in the batch and is sent with size -1.
  fSize = ::stat(file_name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void TFilesPacket::Add(const std::string& file_name) {
  try {
    fList.push_back(std::make_unique<TFileSignature>(file_name));
  } catch (const std::exception&) {
    // A file that cannot be read is not looked up.
  }
}

std::string TFilesPacket::MD5FileJson() const {
  std::string body;
  for (const auto& s : fList) {
    if (s->IsInfected) continue;
    std::string hex = MD5ToString(s->MD5());
    for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    body += "&keys[]=" + hex + ":" + std::to_string(s->Size());
  }
  // Each key was added with a leading "&", so the first one is dropped; an empty batch gives an
  // empty body.
  if (!body.empty()) body.erase(0, 1);
  return body;
}

void TFilesPacket::MarkInfectedList(const std::string& json) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so the check below
  // covers it with the same error as a wrong shape.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    throw std::runtime_error("the reply is not a JSON object with a \"keys\" array");
  for (const auto& element : doc["keys"]) {
    // An element that is not a string is taken as its JSON text: the number 12 becomes "12", which
    // ParseKey refuses as too short.
    const std::string text = element.is_string() ? element.get<std::string>() : element.dump();
    TMD5Digest md5{};
    int64_t size = -1;
    if (!ParseKey(text, md5, size)) continue;
    // The search does not stop at the first match, so identical copies under different names are
    // each reported.
    for (const auto& s : fList)
      if (s->Size() == size && s->MD5() == md5 && OnFileInfected) OnFileInfected(this, s->FileName(), md5, size);
  }
}

TPacketManager::TPacketManager(IMainThread* main) : main_(main) {
  sender_ = std::thread([this] {
    SenderLoop();
    // Set after the loop has ended, so the destructor can poll it instead of blocking in join
    // while a completion still needs the main thread.
    sender_done_ = true;
  });
}

TPacketManager::~TPacketManager() {
  {
    // Closing is set and the running request aborted under one lock, so the sender cannot start
    // another request in between.
    std::lock_guard lock(lock_);
    closing_ = true;
    TerminateLocked();
  }
  sender_cv_.notify_all();
  // The sender may be handing a completion to the main thread: when this is
  // the main thread, it runs that hand-over while it waits.
  while (!sender_done_) {
    if (main_ && main_->IsMainThread()) main_->ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender_.join();
}

void TPacketManager::SetEnabled(bool enabled) {
  std::lock_guard lock(lock_);
  enabled_ = enabled;
}

bool TPacketManager::Enabled() const {
  std::lock_guard lock(lock_);
  return enabled_;
}

std::string TPacketManager::ErrorMessage() const {
  std::lock_guard lock(lock_);
  return error_message_;
}

std::string TPacketManager::Failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

void TPacketManager::ClearErrorMessage() {
  std::lock_guard lock(lock_);
  error_message_.clear();
  failure_.clear();
}

std::unique_ptr<TFilesPacket> TPacketManager::NewPacket() {
  auto p = std::make_unique<TFilesPacket>();
  // OnInfected is read when a finding arrives, not when the batch is made, so a handler set later
  // still takes effect.
  p->OnFileInfected = [this](TFilesPacket* sender, const std::string& file, const TMD5Digest& md5, int64_t size) {
    if (OnInfected) OnInfected(sender, file, md5, size);
  };
  return p;
}

void TPacketManager::InsertFile(const std::string& file_name, const TMD5Digest* known_md5) {
  // The digest is computed before the lock: inserting workers hash in parallel.
  std::unique_ptr<TFileSignature> signature;
  try {
    signature = std::make_unique<TFileSignature>(file_name, known_md5);
  } catch (const std::exception&) {
  }
  std::unique_lock lock(lock_);
  event_set_ = false;
  terminate_flag_ = false;
  if (!current_) current_ = NewPacket();
  if (signature) current_->Add(std::move(signature));
  // While a request is in flight the batch grows past the minimum. With a minimum of 10, the tenth
  // file sends an idle manager's batch; files added during that request wait for the next insert
  // after it ends, or for FlushAndSend.
  if (in_flight_ || current_->Count() < MinPacketItems) return;
  packets_.push_back(std::move(current_));
  current_ = NewPacket();
  SendQueuedPacket(lock);
}

void TPacketManager::FlushAndSend() {
  std::unique_lock lock(lock_);
  if (!enabled_ || !current_ || current_->Count() == 0) return;
  event_set_ = false;
  terminate_flag_ = false;
  // If a request is in flight, the batch only joins the queue here, and ProcessNextPacket sends it
  // when that request completes.
  packets_.push_back(std::move(current_));
  current_ = NewPacket();
  SendQueuedPacket(lock);
}

void TPacketManager::SendQueuedPacket(std::unique_lock<std::mutex>& lock) {
  if (packets_.empty() || in_flight_) return;
  in_flight_ = true;
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  SendPacket(std::move(packet), lock);
}

void TPacketManager::SendPacket(std::unique_ptr<TFilesPacket> packet, std::unique_lock<std::mutex>& lock) {
  if (terminate_flag_) {
    // Terminated meanwhile: the batch is dropped, and nothing stays pending.
    packets_.clear();
    terminate_flag_ = false;
    in_flight_ = false;
    event_set_ = true;
    event_cv_.notify_all();
    return;
  }
  std::string body;
  try {
    // The body is built before the batch is moved to requested_, which keeps the signatures until
    // the reply is matched against them.
    body = packet->MD5FileJson();
    requested_ = std::move(packet);
    to_send_ = body;
    send_pending_ = true;
    sender_cv_.notify_one();
  } catch (const std::exception& e) {
    error_message_ = std::string("ESendPacket:") + e.what() + ":" + body;
    failure_ = std::string("a lookup request could not be made: ") + e.what();
    // A batch that could not be sent must not stall the queue: the next one is tried, or the event
    // is set.
    ProcessNextPacket(lock);
  }
}

void TPacketManager::SenderLoop() {
  std::unique_lock lock(lock_);
  for (;;) {
    sender_cv_.wait(lock, [&] { return closing_ || send_pending_; });
    if (closing_) return;
    send_pending_ = false;
    // Copied under the lock, because the request uses them after it is released.
    const std::string body = to_send_, url = HttpRequestUrl;
    // One client for the manager's requests, so that they share a
    // connection; settings are taken when it is made.
    if (!client_) client_ = std::make_unique<HttpClient>(Http);
    // Removes an abort left from an earlier request. TerminateLocked aborts only while
    // client_busy_ is set, so a later abort belongs to this request.
    client_->ClearAbort();
    client_busy_ = true;
    HttpClient& client = *client_;
    lock.unlock();
    std::string reply;
    const HttpResult result = client.Post(url, "application/x-www-form-urlencoded", body, reply);
    lock.lock();
    client_busy_ = false;
    const bool abandoned = result.aborted || closing_;
    lock.unlock();
    // RequestDone takes the lock itself, and the mutex is not recursive, so it has to be free by
    // now.
    auto done = [&] { RequestDone(result, reply, abandoned); };
    // An abandoned request ends here; a completed one is handled where the
    // scan's findings are, on the main thread.
    if (main_ && !abandoned) main_->Synchronize(done);
    else done();
    lock.lock();
  }
}

void TPacketManager::RequestDone(const HttpResult& result, const std::string& reply, bool abandoned) {
  std::unique_lock lock(lock_);
  if (!abandoned && requested_) {
    if (!result.error.empty() || result.status != 200) {
      // Drops the queued batches, so ProcessNextPacket below finds nothing to send and sets the
      // event.
      TerminateLocked();
      enabled_ = false;
      // A 500 answer without a transport error reads "httpError:0:500:" followed by the reply.
      error_message_ = "httpError:" + std::string(result.error.empty() ? "0" : "1") + ":" +
                       std::to_string(result.status) + ":" + (result.error.empty() ? reply : result.error);
      failure_ = result.error.empty() ? "the lookup service answered " + result.Describe()
                                      : "the lookup service could not be reached: " + result.error;
    } else {
      // The pointer stays valid without the lock: in_flight_ is still true, so no other batch can
      // replace requested_.
      TFilesPacket* packet = requested_.get();
      lock.unlock();  // the findings go to the scanner without the lock held
      std::string failure;
      try {
        packet->MarkInfectedList(reply);
      } catch (const std::exception& e) {
        failure = std::string(e.what()) + ":" + reply;
      }
      lock.lock();
      if (!failure.empty()) {
        error_message_ = failure;
        failure_ = "the lookup service's answer could not be read (not a JSON object with a \"keys\" array)";
      }
    }
  }
  requested_.reset();
  ProcessNextPacket(lock);
}

void TPacketManager::ProcessNextPacket(std::unique_lock<std::mutex>& lock) {
  if (!packets_.empty()) {
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    SendPacket(std::move(packet), lock);
    return;
  }
  // The batch still being filled does not count as pending here.
  in_flight_ = false;
  event_set_ = true;
  event_cv_.notify_all();
}

uint32_t TPacketManager::WaitFor(uint32_t milliseconds) {
  std::unique_lock lock(lock_);
  if (!enabled_) return kWaitObject0;
  // A 0 does not mean success: a failed or terminated lookup sets the event too, and ErrorMessage
  // tells the difference.
  const bool signalled =
      event_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return event_set_; });
  TerminateLocked();
  return signalled ? kWaitObject0 : kWaitTimeout;
}

void TPacketManager::Terminate() {
  std::lock_guard lock(lock_);
  TerminateLocked();
}

// The caller must hold lock_. The requested batch is left to RequestDone, which may be reading it
// with the lock released.
void TPacketManager::TerminateLocked() {
  if (client_ && client_busy_) client_->Abort();
  terminate_flag_ = true;
  event_set_ = true;
  event_cv_.notify_all();
  packets_.clear();
}

}  // namespace kv
