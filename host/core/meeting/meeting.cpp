#include "core/meeting/meeting.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pindral::meeting {
namespace {

struct Delivery {
  Listener listener;
  std::string kind;
  std::string value;
};

// The event queue and its delivery thread. The state is shared with the detached thread, so it
// stays alive through process exit while the thread still waits on it.
struct EventPath {
  std::mutex listenerMu;  // guards only `listener`
  Listener listener;

  std::mutex queueMu;  // guards `queue`
  std::condition_variable ready;
  std::deque<Delivery> queue;

  void deliverForever() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock<std::mutex> lock(queueMu);
        ready.wait(lock, [this] { return !queue.empty(); });
        d = std::move(queue.front());
        queue.pop_front();
      }
      try {
        d.listener(d.kind, d.value);
      } catch (...) {
        // A failing listener must not end the only delivery thread.
      }
    }
  }
};

EventPath& eventPath() {
  static std::shared_ptr<EventPath> path = [] {
    auto p = std::make_shared<EventPath>();
    std::thread([p] { p->deliverForever(); }).detach();
    return p;
  }();
  return *path;
}

// Created when the package is loaded, like the delivery thread it owns.
[[maybe_unused]] const bool kStarted = (eventPath(), true);

}  // namespace

void Listen(Listener listener) {
  EventPath& path = eventPath();
  std::lock_guard<std::mutex> lock(path.listenerMu);
  path.listener = std::move(listener);
}

CStrings cstrings(const std::vector<std::string>& strings) {
  auto storage = std::make_shared<std::vector<std::unique_ptr<char[]>>>();
  CStrings out;
  for (const std::string& s : strings) {
    auto copy = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    out.pointers.push_back(copy.get());
    storage->push_back(std::move(copy));
  }
  out.release = [storage] { storage->clear(); };
  return out;
}

void Start(const std::string& locale) {
  CStrings c = cstrings({locale});
  PindralMeetingStart(c.pointers[0]);
  c.release();
}

void Stop() { PindralMeetingStop(); }

void Pause(bool paused) { PindralMeetingPause(paused ? 1 : 0); }

void emitMeetingEvent(const std::string& kind, const std::string& value) {
  pindralMeetingEvent(kind.c_str(), value.c_str());
}

}  // namespace pindral::meeting

extern "C" void pindralMeetingEvent(const char* kind, const char* value) {
  using pindral::meeting::Delivery;
  using pindral::meeting::kEventQueueCapacity;
  auto& path = pindral::meeting::eventPath();
  Delivery d{nullptr, kind != nullptr ? kind : "", value != nullptr ? value : ""};
  {
    std::lock_guard<std::mutex> lock(path.listenerMu);
    d.listener = path.listener;
  }
  if (!d.listener) return;
  {
    std::lock_guard<std::mutex> lock(path.queueMu);
    if (path.queue.size() >= kEventQueueCapacity) return;
    path.queue.push_back(std::move(d));
  }
  path.ready.notify_one();
}
