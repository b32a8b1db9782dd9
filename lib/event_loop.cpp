#include "lib/main_thread.h"

#include <future>

namespace kv {

using Clock = std::chrono::steady_clock;

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {}

void EventLoop::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  Queue([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();  // rethrows what `fn` raised, on the calling thread
}

void EventLoop::Queue(std::function<void()> fn) {
  // Notified under the lock: the loop may be gone as soon as the lock is
  // released after the work ran.
  std::lock_guard<std::mutex> hold(lock_);
  work_.push_back(std::move(fn));
  wake_.notify_all();
}

void EventLoop::ProcessPending() {
  if (!IsMainThread()) return;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (work_.empty()) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

int EventLoop::StartTimer(std::chrono::milliseconds interval, std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(lock_);
  const int id = next_timer_++;
  timers_[id] = Timer{interval, Clock::now() + interval, std::move(fn)};
  wake_.notify_all();
  return id;
}

void EventLoop::StopTimer(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  timers_.erase(id);
}

EventLoop::Step EventLoop::RunOnce(Clock::time_point deadline) {
  std::function<void()> fn;
  {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (quit_) return Step::kQuit;
      if (!work_.empty()) {
        fn = std::move(work_.front());
        work_.pop_front();
        break;
      }
      const auto now = Clock::now();
      auto wake_at = deadline;
      for (auto& [id, timer] : timers_) {
        if (timer.next <= now) {
          timer.next = now + timer.interval;
          fn = timer.fn;  // a copy: the timer may be stopped while it runs
          break;
        }
        wake_at = std::min(wake_at, timer.next);
      }
      if (fn) break;
      if (now >= deadline) return Step::kTimeout;
      wake_.wait_until(hold, wake_at);
    }
  }
  fn();
  return Step::kRan;
}

void EventLoop::Run() {
  // Waits in hour-long slices: a deadline of "never" overflows some clocks.
  while (RunOnce(Clock::now() + std::chrono::hours(1)) != Step::kQuit) {
  }
  std::lock_guard<std::mutex> hold(lock_);
  quit_ = false;  // the loop may run again
}

void EventLoop::RunFor(std::chrono::milliseconds time, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + time;
  while ((!done || !done()) && RunOnce(deadline) == Step::kRan) {
  }
  std::lock_guard<std::mutex> hold(lock_);
  quit_ = false;
}

void EventLoop::Quit() {
  std::lock_guard<std::mutex> hold(lock_);
  quit_ = true;
  wake_.notify_all();
}

}  // namespace kv
