#include "update/background_updater.h"

#include "lib/report_error.h"

namespace kv {

// The run's view on the worker thread: each call is queued to the main
// thread, where it reaches the real view unless the updater has ended.
class BackgroundUpdater::Relay final : public IUpdaterView {
 public:
  Relay(IUpdaterView* view, IMainThread& main, std::shared_ptr<bool> alive)
      : view_(view), main_(main), alive_(std::move(alive)) {}
  void UpdaterState(TUpdaterState state) override {
    Post([=](IUpdaterView& v) { v.UpdaterState(state); });
  }
  void UpdaterProgress(int total, const std::string& file, uint64_t size, int percent) override {
    Post([=](IUpdaterView& v) { v.UpdaterProgress(total, file, size, percent); });
  }
  void UpdaterError(const std::string& message, const std::string& detail) override {
    Post([=](IUpdaterView& v) { v.UpdaterError(message, detail); });
  }
  void UpdaterNotice(const std::string& text) override {
    Post([=](IUpdaterView& v) { v.UpdaterNotice(text); });
  }

 private:
  void Post(std::function<void(IUpdaterView&)> fn) {
    if (!view_) return;
    main_.Queue([view = view_, alive = alive_, fn = std::move(fn)] {
      if (*alive) fn(*view);
    });
  }
  IUpdaterView* view_;
  IMainThread& main_;
  std::shared_ptr<bool> alive_;
};

BackgroundUpdater::BackgroundUpdater(IUpdaterView* view, IMainThread& main, UpdatePaths paths,
                                       std::function<UpdateOptions()> options,
                                       std::function<void(TUpdaterController::Outcome)> on_done)
    : view_(view), main_(main), paths_(std::move(paths)), options_(std::move(options)), on_done_(std::move(on_done)) {}

BackgroundUpdater::~BackgroundUpdater() {
  *alive_ = false;
  Cancel();
  if (thread_.joinable()) thread_.join();
}

void BackgroundUpdater::Update() {
  if (running_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();  // the last run has ended
  UpdateOptions options = options_();
  auto relay = std::make_shared<Relay>(view_, main_, alive_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    controller_ = std::make_unique<TUpdaterController>(relay.get(), paths_, std::move(options));
  }
  thread_ = std::thread([this, relay] {
    auto outcome = TUpdaterController::Outcome::Failed;
    try {
      outcome = controller_->Update();
    } catch (const std::exception& e) {
      TReportError::Send(e, "-Update");
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      new_version_ = controller_->NewVersion();
    }
    main_.Queue([this, alive = alive_, outcome] {
      if (!*alive) return;
      running_ = false;
      if (on_done_) on_done_(outcome);
    });
  });
}

void BackgroundUpdater::Cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  if (controller_) controller_->Cancel();
}

std::string BackgroundUpdater::NewVersion() const {
  std::lock_guard<std::mutex> hold(lock_);
  return new_version_;
}

}  // namespace kv
