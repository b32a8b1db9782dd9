#include "app/gui/qt_main_thread.h"

#include <QMetaObject>

#include "lib/report_error.h"

namespace kv::gui {

QtMainThread::QtMainThread() : owner_(std::this_thread::get_id()) {}

void QtMainThread::Post(std::function<void()> fn) {
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    work_.push_back(std::move(fn));
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) QMetaObject::invokeMethod(this, [this] { Drain(); }, Qt::QueuedConnection);
}

void QtMainThread::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (work_.empty()) {
        drain_posted_ = false;
        return;
      }
      fn = std::move(work_.front());
      work_.pop_front();
      // `fn` may open a modal dialog, whose event loop runs until the user
      // answers. Work handed over meanwhile must not wait for that answer:
      // the next Post queues a drain of its own, which that loop runs.
      drain_posted_ = false;
    }
    // Nothing may unwind through Qt's event loop: an error of handed-over
    // work goes to the error reporter, as the window's own errors do.
    try {
      fn();
    } catch (const std::exception& e) {
      TReportError::Send(e, "");
    }
  }
}

void QtMainThread::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  bool finished = false;
  std::exception_ptr failure;
  Post([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(lock_);
    finished = true;
    done_.notify_all();
  });
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return finished || closed_; });
  hold.unlock();
  if (failure) std::rethrow_exception(failure);
}

void QtMainThread::Queue(std::function<void()> fn) { Post(std::move(fn)); }

void QtMainThread::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    dropped.swap(work_);
  }
  done_.notify_all();
}

void QtMainThread::ProcessPending() {
  // A drain may already be posted; it then finds the queue empty.
  if (IsMainThread()) Drain();
}

int QtMainThread::StartTimer(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto* timer = new QTimer(this);
  timer->setInterval(static_cast<int>(interval.count()));
  QObject::connect(timer, &QTimer::timeout, this, [fn = std::move(fn)] { fn(); });
  timer->start();
  const int id = next_timer_++;
  timers_[id] = timer;
  return id;
}

void QtMainThread::StopTimer(int id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace kv::gui
