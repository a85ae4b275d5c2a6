// The microphone poll: every 3 seconds for the life of the process it asks which applications
// record from a microphone and, when the answer changed, tells every page with "meeting-mic"
// (the names joined by ", ", or "" when none is left).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/main_queue.h"
#include "core/detection/mic_users.h"

namespace pindral::detection {

inline constexpr Duration kMicPollInterval = std::chrono::seconds(3);

class MicrophonePoll {
 public:
  using Query = std::function<meeting::MicUsersResult()>;
  using Emit = std::function<void(const std::string& joined)>;

  // Ticks run on `queue`; `query` and `emit` are called there.
  MicrophonePoll(MainQueue& queue, Query query, Emit emit);
  ~MicrophonePoll();
  MicrophonePoll(const MicrophonePoll&) = delete;
  MicrophonePoll& operator=(const MicrophonePoll&) = delete;

  // The first comparison happens one interval after this call; there is no immediate scan.
  void start();

 private:
  void tick();

  MainQueue& queue_;
  Query query_;
  Emit emit_;
  std::optional<TimerId> timer_;
  std::string last_;  // the last joined text compared; only the ticks touch it
};

// The second step of watching meetings: asks once whether detection works here and, when it
// does, starts the process's poll on the main queue, emitting "meeting-mic" to every page. Does
// nothing when a poll runs already.
void watchMicrophone();

// Ends the process's poll so a test can start another.
void resetMicrophonePoll();

}  // namespace pindral::detection
