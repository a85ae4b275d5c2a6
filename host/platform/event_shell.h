// A shell for tests whose subject reports to the page through events from other threads: it has
// no windows, records every event, and lets a test wait until the recorded events satisfy a
// condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/shell/shell.h"

namespace pindral {

class EventShell : public Shell {
 public:
  using Events = std::vector<std::pair<std::string, std::string>>;

  std::shared_ptr<Window> createWindow(const WindowOptions&) override { return nullptr; }
  std::shared_ptr<Window> currentWindow() override { return nullptr; }
  std::shared_ptr<Window> windowByName(const std::string&) override { return nullptr; }
  void emit(const std::string& event, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(event, value);
    cv.notify_all();
  }
  void requestQuit() override {}

  // Waits until `done` holds for the events recorded so far; false when the time ran out.
  template <typename Rep, typename Period>
  bool waitUntil(std::chrono::duration<Rep, Period> timeout,
                 const std::function<bool(const Events&)>& done) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return done(events); });
  }

  std::mutex mu;
  std::condition_variable cv;
  Events events;  // guarded by mu
};

}  // namespace pindral
