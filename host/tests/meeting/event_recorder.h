// Test helper: listens on the meeting event path and lets a test wait until every event produced
// so far has been delivered (it sends a marker event and waits for it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/meeting/meeting.h"

namespace pindral::meeting {

using Event = std::pair<std::string, std::string>;

class EventRecorder {
 public:
  EventRecorder() : state_(std::make_shared<State>()) {
    Listen([s = state_](const std::string& kind, const std::string& value) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (kind == kMarker) {
        s->marks = std::stoi(value);
      } else {
        s->events.emplace_back(kind, value);
      }
      s->cv.notify_all();
    });
  }
  ~EventRecorder() {
    sync();
    Listen(nullptr);
  }

  // Waits until every event produced before this call has been delivered, and returns them all.
  std::vector<Event> sync() {
    int mark = ++sent_;
    emitMeetingEvent(kMarker, std::to_string(mark));
    std::unique_lock<std::mutex> lock(state_->mu);
    bool arrived =
        state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->marks >= mark; });
    EXPECT_TRUE(arrived) << "the event path did not deliver";
    return state_->events;
  }
  // The events delivered since the last take().
  std::vector<Event> take() {
    sync();
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<Event> out(state_->events.begin() + static_cast<long>(taken_),
                           state_->events.end());
    taken_ = state_->events.size();
    return out;
  }

  static constexpr const char* kMarker = "test-marker";

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    int marks = 0;
  };
  std::shared_ptr<State> state_;
  int sent_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace pindral::meeting
