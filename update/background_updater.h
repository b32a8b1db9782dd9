// BackgroundUpdater: update runs for a program with a window. A run goes
// on a thread of its own (the window never waits for the network); what the
// run tells its view reaches the window's view on the main thread. One run
// at a time: Update() while a run goes on does nothing more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/main_thread.h"
#include "update/updater_controller.h"

namespace kv {

class BackgroundUpdater {
 public:
  // `options` is asked at the start of every run (the settings may change
  // between runs); `on_done` hears each run's outcome on the main thread.
  BackgroundUpdater(IUpdaterView* view, IMainThread& main, UpdatePaths paths,
                     std::function<UpdateOptions()> options,
                     std::function<void(TUpdaterController::Outcome)> on_done = {});
  // Cancels a run and waits for its thread.
  ~BackgroundUpdater();
  BackgroundUpdater(const BackgroundUpdater&) = delete;
  BackgroundUpdater& operator=(const BackgroundUpdater&) = delete;

  void Update();
  void Cancel();
  bool Running() const { return running_; }
  // The server's program version of the last run when it differs from ours.
  std::string NewVersion() const;

 private:
  class Relay;

  IUpdaterView* view_;
  IMainThread& main_;
  UpdatePaths paths_;
  std::function<UpdateOptions()> options_;
  std::function<void(TUpdaterController::Outcome)> on_done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once this object ends
  std::atomic<bool> running_{false};
  mutable std::mutex lock_;
  std::unique_ptr<TUpdaterController> controller_;
  std::string new_version_;
  std::thread thread_;
};

}  // namespace kv
