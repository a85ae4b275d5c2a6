// A main queue on a thread of its own, for integration tests that run without GTK's loop.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/main_queue.h"

namespace pindral {

// Timers sit in a map ordered by due time and then id, so tasks due at the same moment run in the
// order they were added; one thread runs them one at a time.
class ThreadQueue final : public MainQueue {
 public:
  // thread_ is declared last, so the mutex, map and flags exist before run() starts.
  ThreadQueue() : thread_([this] { run(); }) {}
  ~ThreadQueue() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock so run() cannot miss it between its check and its wait; timers still
      // pending are dropped unrun.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(Task task) override { add(Duration::zero(), std::move(task), Duration::zero()); }
  TimerId postAfter(Duration delay, Task task) override {
    return add(delay, std::move(task), Duration::zero());
  }
  TimerId repeat(Duration interval, Task task) override {
    return add(interval, std::move(task), interval);
  }
  void cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
    }
    // The running entry is already out of the map; clearing running_ stops run() from scheduling
    // it again.
    if (running_ == id) running_ = 0;  // a repeating timer cancelled from its own task
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using Key = std::pair<MonoTime, TimerId>;
  struct Entry {
    Task task;
    Duration interval;
  };
  TimerId add(Duration delay, Task task, Duration interval) {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1, leaving 0 to mean no task is running.
    TimerId id = next_++;
    timers_.emplace(Key{std::chrono::steady_clock::now() + delay, id},
                    Entry{std::move(task), interval});
    cv_.notify_all();
    return id;
  }
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        // A copy: cancel() may erase this entry while the wait has released the lock.
        MonoTime due = it->first.first;
        // add, cancel or stop wake the wait early, and the loop looks again at the earliest entry.
        cv_.wait_until(lock, due);
        continue;
      }
      TimerId id = it->first.second;
      Entry e = std::move(it->second);
      timers_.erase(it);
      running_ = id;
      // Released during the task so it can post, repeat or cancel without deadlocking on mu_.
      lock.unlock();
      e.task();
      lock.lock();
      if (e.interval > Duration::zero() && running_ == id) {
        // Rescheduled from the task's end, so the period includes the task's own run time; the id
        // is kept so cancel still finds it.
        timers_.emplace(Key{std::chrono::steady_clock::now() + e.interval, id}, std::move(e));
      }
      running_ = 0;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> timers_;
  TimerId next_ = 1;
  TimerId running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pindral
