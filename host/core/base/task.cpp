/*
 * Starts background tasks through one replaceable runner, or on a detached thread when none is
 * set, with any exception swallowed.
 */
#include "core/base/task.h"

#include <mutex>
#include <thread>

namespace pindral {
namespace {
std::mutex g_mu;
TaskRunner& runnerSlot() {
  static TaskRunner runner;
  return runner;
}
}  // namespace

void startTask(std::function<void()> task) {
  TaskRunner runner;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The runner is copied under the lock and called outside it, so a runner that starts tasks
    // cannot deadlock.
    runner = runnerSlot();
  }
  auto guarded = [task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  };
  if (runner) {
    runner(std::move(guarded));
  } else {
    std::thread(std::move(guarded)).detach();
  }
}

TaskRunner setTaskRunner(TaskRunner runner) {
  std::lock_guard<std::mutex> lock(g_mu);
  TaskRunner old = std::move(runnerSlot());
  runnerSlot() = std::move(runner);
  return old;
}

}  // namespace pindral
