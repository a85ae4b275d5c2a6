#include "core/dictation/dictation.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pindral::dictation {
namespace {

struct Delivery {
  Callback callback;
  std::string text;
};

// The callbacks, the queue and its delivery thread. The state is shared with the detached
// thread, so it stays alive through process exit while the thread still waits on it.
struct DeliveryPath {
  std::mutex callbackMu;  // guards only the two callbacks
  Callback onText;
  Callback onEnd;

  std::mutex queueMu;  // guards `queue` and `waiting`
  std::condition_variable filled;
  std::condition_variable drained;
  std::deque<Delivery> queue;
  int waiting = 0;

  void deliverForever() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock<std::mutex> lock(queueMu);
        filled.wait(lock, [this] { return !queue.empty(); });
        d = std::move(queue.front());
        queue.pop_front();
      }
      drained.notify_all();
      try {
        d.callback(d.text);
      } catch (...) {
        // A failing callback must not end the only delivery thread.
      }
    }
  }
};

DeliveryPath& path() {
  static std::shared_ptr<DeliveryPath> p = [] {
    auto made = std::make_shared<DeliveryPath>();
    std::thread([made] { made->deliverForever(); }).detach();
    return made;
  }();
  return *p;
}

// Started when the package is loaded, like the meeting event path.
[[maybe_unused]] const bool kStarted = (path(), true);

}  // namespace

void Start(const std::string& locale, Callback onText, Callback onEnd) {
  DeliveryPath& p = path();
  {
    std::lock_guard<std::mutex> lock(p.callbackMu);
    p.onText = std::move(onText);
    p.onEnd = std::move(onEnd);
  }
  // The native side copies the locale before it returns, so the copy lives only for the call.
  auto copy = std::make_unique<char[]>(locale.size() + 1);
  std::memcpy(copy.get(), locale.c_str(), locale.size() + 1);
  PindralStartDictation(copy.get());
}

void Stop() { PindralStopDictation(); }

void deliver(bool isEnd, const std::string& text) {
  DeliveryPath& p = path();
  Delivery d;
  {
    std::lock_guard<std::mutex> lock(p.callbackMu);
    d.callback = isEnd ? p.onEnd : p.onText;
  }
  if (!d.callback) return;
  d.text = text;
  {
    std::unique_lock<std::mutex> lock(p.queueMu);
    if (p.queue.size() >= kDeliveryQueueCapacity) {
      ++p.waiting;
      p.drained.wait(lock, [&p] { return p.queue.size() < kDeliveryQueueCapacity; });
      --p.waiting;
    }
    p.queue.push_back(std::move(d));
  }
  p.filled.notify_one();
}

QueueState queueState() {
  DeliveryPath& p = path();
  std::lock_guard<std::mutex> lock(p.queueMu);
  return QueueState{p.queue.size(), p.waiting};
}

}  // namespace pindral::dictation

extern "C" void pindralDictationText(const char* text) {
  pindral::dictation::deliver(false, text != nullptr ? text : "");
}

extern "C" void pindralDictationEnd(const char* reason) {
  pindral::dictation::deliver(true, reason != nullptr ? reason : "");
}
