#include "core/detection/poll.h"

#include <memory>
#include <mutex>
#include <utility>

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

MicrophonePoll::MicrophonePoll(MainQueue& queue, Query query, Emit emit)
    : queue_(queue), query_(std::move(query)), emit_(std::move(emit)) {}

MicrophonePoll::~MicrophonePoll() {
  if (timer_) queue_.cancel(*timer_);
}

void MicrophonePoll::start() {
  if (timer_) return;
  timer_ = queue_.repeat(kMicPollInterval, [this] { tick(); });
}

void MicrophonePoll::tick() {
  // Whether the scan worked is not looked at: an audio server that went away reads as nobody
  // recording, and the page learns that once.
  std::string joined = join(query_().names);
  if (joined == last_) return;
  last_ = joined;
  emit_(joined);
}

void watchMicrophone() {
  {
    std::lock_guard<std::mutex> lock(g_pollMu);
    if (pollSlot()) return;
  }
  if (!meeting::MicUsers().ok) return;
  auto poll = std::make_unique<MicrophonePoll>(
      mainQueue(), [] { return meeting::MicUsers(); },
      [](const std::string& joined) { emitEvent("meeting-mic", joined); });
  std::lock_guard<std::mutex> lock(g_pollMu);
  if (pollSlot()) return;
  poll->start();
  pollSlot() = std::move(poll);
}

void resetMicrophonePoll() {
  std::unique_ptr<MicrophonePoll> old;
  std::lock_guard<std::mutex> lock(g_pollMu);
  old = std::move(pollSlot());
}

}  // namespace pindral::detection
