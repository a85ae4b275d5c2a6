// For tests: runs background tasks on real threads but remembers them, so a test can wait until
// every task (and every task those tasks started) has finished.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/task.h"

namespace pindral {

class TrackedTasks {
 public:
  TrackedTasks() {
    previous_ = setTaskRunner([this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++running_;
      }
      std::thread([this, task = std::move(task)] {
        task();
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
        cv_.notify_all();
      }).detach();
    });
  }
  ~TrackedTasks() {
    waitAll();
    setTaskRunner(std::move(previous_));
  }
  void waitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  TaskRunner previous_;
};

}  // namespace pindral
