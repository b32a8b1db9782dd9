// IMainThread: how background threads reach the thread that owns the
// controllers and views. kvscan implements it with EventLoop below; the
// window with QtMainThread (app/gui/qt_main_thread.h) on the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kv {

class IMainThread {
 public:
  virtual ~IMainThread() = default;
  // Runs `fn` on the main thread and returns when it has run (at once when
  // called on the main thread).
  virtual void Synchronize(const std::function<void()>& fn) = 0;
  // Runs `fn` on the main thread later.
  virtual void Queue(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
  // On the main thread: runs what other threads have handed over so far
  // (a thread waiting for workers calls it, so that their Synchronize
  // calls do not wait on it in turn).
  virtual void ProcessPending() = 0;
  // A timer on the main thread, every `interval`; StopTimer ends it.
  virtual int StartTimer(std::chrono::milliseconds interval, std::function<void()> fn) = 0;
  virtual void StopTimer(int id) = 0;
};

// A main thread that is the thread which made it, running handed-over work
// and timers in Run() until Quit().
class EventLoop final : public IMainThread {
 public:
  EventLoop();
  void Synchronize(const std::function<void()>& fn) override;
  void Queue(std::function<void()> fn) override;
  bool IsMainThread() const override { return std::this_thread::get_id() == owner_; }
  void ProcessPending() override;
  int StartTimer(std::chrono::milliseconds interval, std::function<void()> fn) override;
  void StopTimer(int id) override;

  // Runs work and timers until Quit() (from any thread, or from the work).
  void Run();
  // Runs work and timers for at most `time` or until `done` holds.
  void RunFor(std::chrono::milliseconds time, const std::function<bool()>& done = {});
  void Quit();

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point next;
    std::function<void()> fn;
  };
  enum class Step { kRan, kTimeout, kQuit };
  Step RunOnce(std::chrono::steady_clock::time_point deadline);

  std::thread::id owner_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::map<int, Timer> timers_;
  int next_timer_ = 1;
  bool quit_ = false;
};

}  // namespace kv
