/*
 * Runs the process's one microphone poll. A repeating timer on the main queue calls tick, which
 * runs the query through the runner off the queue and posts its answer back to answered; answered
 * then sets the backoff and emits only on change. The alive_ pointer, nulled by the destructor,
 * makes answers that arrive after the poll is gone do nothing. watchMicrophone keeps at most one
 * poll under g_pollMu, and resetMicrophonePoll drops it.
 */
#include "core/detection/poll.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/task.h"
#include "core/shell/shell.h"

namespace pindral::detection {
namespace {

std::mutex g_pollMu;
std::unique_ptr<MicrophonePoll>& pollSlot() {
  static std::unique_ptr<MicrophonePoll> poll;
  return poll;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

MicrophonePoll::MicrophonePoll(MainQueue& queue, Query query, Emit emit, Runner runner)
    : queue_(queue), query_(std::move(query)), emit_(std::move(emit)), runner_(std::move(runner)) {}

MicrophonePoll::~MicrophonePoll() {
  *alive_ = nullptr;
  if (timer_) queue_.cancel(*timer_);
}

void MicrophonePoll::start() {
  if (timer_) return;
  timer_ = queue_.repeat(kMicPollInterval, [this] { tick(); });
}

void MicrophonePoll::tick() {
  // While a query is out, ticks neither ask nor count down the backoff.
  if (asking_) return;
  if (ticksToSkip_ > 0) {
    --ticksToSkip_;
    return;
  }
  asking_ = true;
  // The task runs on another thread and may finish after the poll is destroyed, so it captures
  // copies and a weak pointer instead of this.
  std::weak_ptr<MicrophonePoll*> alive = alive_;
  MainQueue* queue = &queue_;
  Query query = query_;
  runner_([alive, queue, query] {
    meeting::MicUsersResult result = query();
    queue->post([alive, result] {
      if (auto p = alive.lock(); p && *p) (*p)->answered(result);
    });
  });
}

void MicrophonePoll::answered(const meeting::MicUsersResult& result) {
  asking_ = false;
  if (result.ok) {
    failures_ = 0;
  } else {
    // Wait 3, 6, 12, 24, then 48 seconds between questions to a server that does not answer.
    ++failures_;
    const int longest = static_cast<int>(kMicPollLongestWait / kMicPollInterval);
    // longest is 48 / 3 = 16 ticks. With 1 failure the skip is 1 - 1 = 0, so the next ask comes in
    // 3 s. With 3 failures it is 4 - 1 = 3, so 12 s. From 5 failures on the skip is min(16 or 32,
    // 16) - 1 = 15, so 48 s.
    ticksToSkip_ = std::min(1 << std::min(failures_ - 1, 5), longest) - 1;
  }
  // A server that does not answer reads as nobody recording, and the page learns that once.
  std::string joined = join(result.names);
  // A failed answer carries no names, so "" is emitted once and repeats of it stay silent.
  if (joined == last_) return;
  last_ = joined;
  emit_(joined);
}

void watchMicrophone() {
  {
    std::lock_guard<std::mutex> lock(g_pollMu);
    if (pollSlot()) return;
  }
  if (!detectionInstalled()) return;
  auto poll = std::make_unique<MicrophonePoll>(
      mainQueue(), [] { return meeting::MicUsers(); },
      [](const std::string& joined) { emitEvent("meeting-mic", joined); },
      [](std::function<void()> task) { startTask(std::move(task)); });
  std::lock_guard<std::mutex> lock(g_pollMu);
  // The lock was released while the poll was built, so a racing caller may have installed one
  // already; this poll is then dropped unstarted.
  if (pollSlot()) return;
  poll->start();
  pollSlot() = std::move(poll);
}

void resetMicrophonePoll() {
  // Declared before the lock, so the old poll is destroyed after g_pollMu is released.
  std::unique_ptr<MicrophonePoll> old;
  std::lock_guard<std::mutex> lock(g_pollMu);
  old = std::move(pollSlot());
}

}  // namespace pindral::detection
