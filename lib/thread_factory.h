// TThreadFactory: the threads one scan engine or one file scanner starts,
// so that they can be waited for; TThreadPool: the same for the program's
// fire-and-forget background work (the database load), waited for at the
// program's end.
//
// A thread still running when a wait times out is forgotten: it is detached
// and finishes on its own. Threads therefore hold (shared) ownership of
// whatever they use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/main_thread.h"

namespace kv {

class TThreadFactory {
 public:
  // `main` (may be null) is given time while a wait runs on the main thread,
  // so that the threads' calls to it are answered.
  explicit TThreadFactory(IMainThread* main = nullptr) : main_(main) {}
  ~TThreadFactory();  // WaitAll(5000 ms)
  TThreadFactory(const TThreadFactory&) = delete;
  TThreadFactory& operator=(const TThreadFactory&) = delete;

  // Starts a thread running `proc` and tracks it.
  void CreateThread(std::function<void()> proc);
  // Runs `proc` holding the factory's lock: the factory's threads take turns.
  void Synchronize(const std::function<void()>& proc);
  // Waits until every tracked thread has ended, at most `timeout` (negative:
  // no limit); then forgets them all. True when all had ended.
  bool WaitAll(std::chrono::milliseconds timeout);
  size_t Running() const;

 private:
  struct Tracked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shared with the threads: a forgotten thread may end after the factory.
  struct State {
    std::mutex lock;
    std::condition_variable ended;
  };
  IMainThread* main_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::list<Tracked> threads_;  // under state_->lock
  std::mutex sync_lock_;
};

class TThreadPool {
 public:
  static void CreateThread(std::function<void()> proc);
  // At the program's end: waits for the tracked threads, at most `timeout`.
  static bool WaitAtExit(std::chrono::milliseconds timeout);
};

}  // namespace kv
