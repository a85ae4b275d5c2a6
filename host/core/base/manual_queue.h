// A main queue for tests: tasks run only when the test says so, and timers fire when the test
// advances the virtual clock past their deadline. Thread-safe, so binding tasks and audio threads
// under test may post to it while the test thread drains it.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/main_queue.h"

namespace pindral {

class ManualClock final : public Clock {
 public:
  MonoTime now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  WallTime wallNow() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  void setWall(WallTime t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  MonoTime mono_{std::chrono::hours(1000)};
  WallTime wall_{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
};

class ManualQueue final : public MainQueue {
 public:
  explicit ManualQueue(ManualClock& clock) : clock_(clock) {}

  void post(Task task) override {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.emplace(Key{clock_.now(), nextId_++}, Entry{std::move(task), Duration::zero()});
  }
  TimerId postAfter(Duration delay, Task task) override {
    std::lock_guard<std::mutex> lock(mu_);
    TimerId id = nextId_++;
    timers_.emplace(Key{clock_.now() + delay, id}, Entry{std::move(task), Duration::zero()});
    return id;
  }
  TimerId repeat(Duration interval, Task task) override {
    std::lock_guard<std::mutex> lock(mu_);
    TimerId id = nextId_++;
    timers_.emplace(Key{clock_.now() + interval, id}, Entry{std::move(task), interval});
    return id;
  }
  void cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
    }
    cancelledWhileRunning_.push_back(id);
  }
  bool isCurrent() const override { return runner_.load() == std::this_thread::get_id(); }

  // Runs every task that is due now, including tasks those tasks post for now. Returns how many ran.
  int runUntilIdle() {
    int ran = 0;
    runner_ = std::this_thread::get_id();
    for (;;) {
      Task task;
      Duration interval{};
      TimerId id = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > clock_.now()) break;
        task = std::move(it->second.task);
        interval = it->second.interval;
        id = it->first.second;
        timers_.erase(it);
        cancelledWhileRunning_.clear();
      }
      task();
      ++ran;
      if (interval > Duration::zero()) {
        std::lock_guard<std::mutex> lock(mu_);
        bool cancelled = std::find(cancelledWhileRunning_.begin(), cancelledWhileRunning_.end(),
                                   id) != cancelledWhileRunning_.end();
        if (!cancelled) {
          timers_.emplace(Key{clock_.now() + interval, id}, Entry{std::move(task), interval});
        }
      }
    }
    runner_ = std::thread::id();
    return ran;
  }

  // Moves the virtual clock forward in steps, firing every timer at its exact deadline.
  void advance(Duration d) {
    MonoTime end = clock_.now() + d;
    for (;;) {
      runUntilIdle();
      MonoTime next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (timers_.empty() || timers_.begin()->first.first > end) break;
        next = timers_.begin()->first.first;
      }
      if (next > clock_.now()) clock_.advance(next - clock_.now());
    }
    if (end > clock_.now()) clock_.advance(end - clock_.now());
    runUntilIdle();
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.size();
  }

 private:
  using Key = std::pair<MonoTime, TimerId>;
  struct Entry {
    Task task;
    Duration interval;
  };
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::map<Key, Entry> timers_;
  std::vector<TimerId> cancelledWhileRunning_;
  TimerId nextId_ = 1;
  std::atomic<std::thread::id> runner_{};
};

}  // namespace pindral
