// The main queue: the one serial queue on which native windows, capture state and timers live.
// On Linux it is GLib's default main context; tests use ManualQueue with a virtual clock.
#pragma once

#include <cstdint>
#include <functional>

#include "core/base/clock.h"

namespace pindral {

using Task = std::function<void()>;
using TimerId = std::uint64_t;

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `task` on the main queue soon. Safe to call from any thread.
  virtual void post(Task task) = 0;
  // Runs `task` once after `delay`. Safe to call from any thread.
  virtual TimerId postAfter(Duration delay, Task task) = 0;
  // Runs `task` every `interval` until cancelled. Safe to call from any thread.
  virtual TimerId repeat(Duration interval, Task task) = 0;
  // Cancels a pending or repeating timer; unknown ids are ignored.
  virtual void cancel(TimerId id) = 0;
  // True when the calling thread is the one that runs this queue's tasks.
  virtual bool isCurrent() const = 0;
};

// The process's main queue, installed once at start-up by the platform layer (or a test).
MainQueue& mainQueue();
void setMainQueue(MainQueue* queue);
// True on the thread that runs the installed main queue; false when none is installed.
bool onMainQueue();

}  // namespace pindral
