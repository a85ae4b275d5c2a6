/*
 * Holds the process clock and the installed main queue; the queue pointer is atomic, so any thread
 * may read it.
 */
#include "core/base/clock.h"

#include <atomic>
#include <cstdlib>

#include "core/base/main_queue.h"

namespace pindral {

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

namespace {
std::atomic<MainQueue*> g_mainQueue{nullptr};
}

MainQueue& mainQueue() {
  MainQueue* q = g_mainQueue.load();
  // Posting before a queue is installed stops the process rather than dropping the task.
  if (q == nullptr) std::abort();  // start-up installs the queue before anything can post
  return *q;
}

void setMainQueue(MainQueue* queue) { g_mainQueue.store(queue); }

bool onMainQueue() {
  MainQueue* q = g_mainQueue.load();
  return q != nullptr && q->isCurrent();
}

}  // namespace pindral
