#include "lib/thread_factory.h"

#include <atomic>

namespace kv {

using Clock = std::chrono::steady_clock;

TThreadFactory::~TThreadFactory() { WaitAll(std::chrono::milliseconds(5000)); }

void TThreadFactory::CreateThread(std::function<void()> proc) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> hold(state_->lock);
  threads_.push_back(Tracked{std::thread([state = state_, proc = std::move(proc), done] {
                               proc();
                               {
                                 // The flag changes under the lock, so a waiter cannot miss it.
                                 std::lock_guard<std::mutex> h(state->lock);
                                 done->store(true);
                               }
                               state->ended.notify_all();
                             }),
                             done});
}

void TThreadFactory::Synchronize(const std::function<void()>& proc) {
  std::lock_guard<std::mutex> hold(sync_lock_);
  proc();
}

size_t TThreadFactory::Running() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  size_t n = 0;
  for (const auto& t : threads_) n += !t.done->load();
  return n;
}

bool TThreadFactory::WaitAll(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  const bool on_main = main_ && main_->IsMainThread();
  std::unique_lock<std::mutex> hold(state_->lock);
  // A tracked thread that is waiting here itself (it let go of the last
  // owner of the factory) is not waited for.
  const auto me = std::this_thread::get_id();
  auto all_done = [&] {
    for (const auto& t : threads_)
      if (!t.done->load() && t.thread.get_id() != me) return false;
    return true;
  };
  while (!all_done()) {
    if (!forever && Clock::now() >= deadline) break;
    // Short slices on the main thread: what the threads hand to it runs in
    // between, so a thread waiting for the main thread does not wait on us.
    const auto slice = on_main ? std::chrono::milliseconds(5) : std::chrono::milliseconds(200);
    auto until = Clock::now() + slice;
    if (!forever) until = std::min(until, deadline);
    state_->ended.wait_until(hold, until);
    if (on_main) {
      hold.unlock();
      main_->ProcessPending();
      hold.lock();
    }
  }
  const bool ended = all_done();
  std::list<Tracked> taken;
  taken.swap(threads_);
  hold.unlock();
  for (auto& t : taken) {
    if (t.done->load() && t.thread.get_id() != std::this_thread::get_id())
      t.thread.join();
    else
      t.thread.detach();  // forgotten: it ends on its own
  }
  return ended;
}

namespace {

struct Pool {
  std::mutex lock;
  std::condition_variable ended;
  size_t running = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: detached threads may still touch it at exit
  return *pool;
}

}  // namespace

void TThreadPool::CreateThread(std::function<void()> proc) {
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    ++pool.running;
  }
  std::thread([proc = std::move(proc), &pool] {
    proc();
    {
      std::lock_guard<std::mutex> hold(pool.lock);
      --pool.running;
    }
    pool.ended.notify_all();
  }).detach();
}

bool TThreadPool::WaitAtExit(std::chrono::milliseconds timeout) {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  return pool.ended.wait_for(hold, timeout, [&] { return pool.running == 0; });
}

}  // namespace kv
