// CancelToken: how a caller that stops a scan reaches a check in progress.
// Long loops inside a check (archive members, alternate streams) ask it
// between items; a default token is never cancelled.
#pragma once

#include <functional>
#include <utility>

namespace kv {

class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}

  bool Cancelled() const { return cancelled_ && cancelled_(); }

 private:
  std::function<bool()> cancelled_;
};

}  // namespace kv
