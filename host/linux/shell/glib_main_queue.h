// The main queue on GLib's default main context: the thread that runs the GTK main loop.
#pragma once

#include <glib.h>

#include "core/base/main_queue.h"

namespace pindral::linux_backend {

class GLibMainQueue final : public MainQueue {
 public:
  void post(Task task) override;
  TimerId postAfter(Duration delay, Task task) override;
  TimerId repeat(Duration interval, Task task) override;
  void cancel(TimerId id) override;
  bool isCurrent() const override;
};

// Runs `fn` on the main thread and waits for it; runs it at once when already there.
void runOnMainAndWait(const std::function<void()>& fn);

}  // namespace pindral::linux_backend
