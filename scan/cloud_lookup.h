// The cloud hash lookup of custom scans: files the local check did not
// detect are looked up on the lookup service by MD5 digest and size, in
// batches; the service answers with the keys it knows as malicious.
//
//   TFileSignature  one file's name, digest and size
//   TFilesPacket    a batch: its request body and the reading of a reply
//   TPacketManager  fills batches, keeps one request in flight at a time,
//                   handles each completion on the main thread, and lets the
//                   scanning thread wait for the end
//
// Request (POST, application/x-www-form-urlencoded):
//   keys[]=<md5 lower-case hex>:<size>&keys[]=...
// Reply: {"keys": ["<md5>:<size>", ...]}.
// The lookup only ever adds findings; it never changes a local one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/md5.h"
#include "net/http_client.h"

namespace kv {

class IMainThread;

class TFileSignature {
 public:
  // Computes the digest (raises when the file cannot be read), or takes the
  // one given, and the size (-1 when the file system cannot tell it).
  explicit TFileSignature(const std::string& file_name, const TMD5Digest* known_md5 = nullptr);
  const std::string& FileName() const { return fFileName; }
  const TMD5Digest& MD5() const { return fMD5; }
  int64_t Size() const { return fSize; }
  bool IsInfected = false;

 private:
  std::string fFileName;
  TMD5Digest fMD5{};
  int64_t fSize = -1;
};

class TFilesPacket;
using TOnFileInfected =
    std::function<void(TFilesPacket* sender, const std::string& file, const TMD5Digest& md5, int64_t size)>;

class TFilesPacket {
 public:
  // Adds a file; one that cannot be read is left out without a word.
  void Add(const std::string& file_name);
  void Add(std::unique_ptr<TFileSignature> signature) { fList.push_back(std::move(signature)); }
  size_t Count() const { return fList.size(); }
  // "keys[]=<md5>:<size>" for each signature not marked infected, joined by "&".
  std::string MD5FileJson() const;
  // Calls OnFileInfected for every signature the reply names (digest and
  // size). Raises std::runtime_error for a reply that is not a JSON object
  // with a "keys" array; a malformed element is skipped.
  void MarkInfectedList(const std::string& json);

  TOnFileInfected OnFileInfected;
  bool IsDone = false;

 private:
  std::vector<std::unique_ptr<TFileSignature>> fList;
};

class TPacketManager {
 public:
  // Completions run on `main` (directly when there is none).
  explicit TPacketManager(IMainThread* main = nullptr);
  ~TPacketManager();
  TPacketManager(const TPacketManager&) = delete;
  TPacketManager& operator=(const TPacketManager&) = delete;

  void SetEnabled(bool enabled);
  bool Enabled() const;
  // Set before the scan: where and how requests go.
  std::string HttpRequestUrl;
  HttpSettings Http;
  size_t MinPacketItems = 10;
  std::string ErrorMessage() const;
  // The last failure in words for the user ("the lookup service answered
  // Internal Server Error (500)"); empty when nothing failed. ErrorMessage
  // is the error report's text of the same failure.
  std::string Failure() const;
  // Clears both.
  void ClearErrorMessage();
  // Called for each file a reply names, on the main thread.
  TOnFileInfected OnInfected;

  // From the scanning workers. `known_md5`: the content's digest when the
  // caller has it (else the file is read to compute it).
  void InsertFile(const std::string& file_name, const TMD5Digest* known_md5 = nullptr);
  // After the walk: the batch being filled goes out.
  void FlushAndSend();
  // Waits until nothing is pending (0) or the time is up (258), then
  // terminates the lookup either way. At once (0) when not enabled.
  uint32_t WaitFor(uint32_t milliseconds);
  // Abandons the request in flight and the queued batches.
  void Terminate();

  static constexpr uint32_t kWaitObject0 = 0;
  static constexpr uint32_t kWaitTimeout = 258;

 private:
  std::unique_ptr<TFilesPacket> NewPacket();
  void SendQueuedPacket(std::unique_lock<std::mutex>& lock);
  void SendPacket(std::unique_ptr<TFilesPacket> packet, std::unique_lock<std::mutex>& lock);
  void RequestDone(const HttpResult& result, const std::string& reply, bool abandoned);
  void ProcessNextPacket(std::unique_lock<std::mutex>& lock);
  void TerminateLocked();
  void SenderLoop();

  IMainThread* main_;
  mutable std::mutex lock_;
  std::condition_variable event_cv_;   // the event: set when nothing is pending
  std::condition_variable sender_cv_;  // wakes the sender
  bool event_set_ = true;
  bool enabled_ = false;
  bool in_flight_ = false;  // a request is in flight
  bool terminate_flag_ = false;
  bool closing_ = false;
  std::deque<std::unique_ptr<TFilesPacket>> packets_;
  std::unique_ptr<TFilesPacket> current_;
  std::unique_ptr<TFilesPacket> requested_;  // the batch whose request is in flight
  std::string to_send_;                      // its body, for the sender
  bool send_pending_ = false;
  std::unique_ptr<HttpClient> client_;       // the sender's client, made at its first request
  bool client_busy_ = false;                 // a request is under way on it
  std::string error_message_;
  std::string failure_;
  std::atomic<bool> sender_done_{false};
  std::thread sender_;
};

}  // namespace kv
