// IMainThread for the window: the GUI thread is the main thread. Work handed
// over by other threads waits in a queue of its own and runs from a queued
// Qt call, so that ProcessPending (a GUI-thread wait for workers) can run
// just that work without taking user input in between.
#pragma once

#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/main_thread.h"

namespace kv::gui {

class QtMainThread final : public QObject, public IMainThread {
 public:
  QtMainThread();
  void Synchronize(const std::function<void()>& fn) override;
  void Queue(std::function<void()> fn) override;
  bool IsMainThread() const override { return std::this_thread::get_id() == owner_; }
  void ProcessPending() override;
  int StartTimer(std::chrono::milliseconds interval, std::function<void()> fn) override;
  void StopTimer(int id) override;
  // The program is ending: work handed over from now on, and work still
  // waiting, is dropped, and threads waiting in Synchronize go on.
  void Close();

 private:
  void Post(std::function<void()> fn);
  // Runs what is queued, on the GUI thread. Re-entrant: work that opens a
  // modal dialog does not hold up the work queued after it.
  void Drain();

  std::thread::id owner_;
  std::mutex lock_;
  std::condition_variable done_;
  std::deque<std::function<void()>> work_;
  bool drain_posted_ = false;
  bool closed_ = false;
  std::map<int, QTimer*> timers_;
  int next_timer_ = 1;
};

}  // namespace kv::gui
