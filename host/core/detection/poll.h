// The microphone poll: every 3 seconds for the life of the process it asks which applications
// record from a microphone and, when the answer changed, tells every page with "meeting-mic"
// (the names joined by ", ", or "" when none is left).
//
// The question goes to the audio server, which may be slow or stuck, so it is asked on a
// background task, never on the main queue; a tick while an answer is still outstanding asks
// nothing. A server that does not answer (not started yet, restarting) is asked again less and
// less often, from 3 seconds up to kMicPollLongestWait, and as often as before once it answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/main_queue.h"
#include "core/detection/mic_users.h"

namespace pindral::detection {

inline constexpr Duration kMicPollInterval = std::chrono::seconds(3);
inline constexpr Duration kMicPollLongestWait = std::chrono::seconds(48);

class MicrophonePoll {
 public:
  using Query = std::function<meeting::MicUsersResult()>;
  using Emit = std::function<void(const std::string& joined)>;
  // Runs a function off the main queue (startTask in the app).
  using Runner = std::function<void(std::function<void()>)>;

  // Ticks and `emit` run on `queue`; `query` runs through `runner`.
  MicrophonePoll(MainQueue& queue, Query query, Emit emit, Runner runner);
  ~MicrophonePoll();
  MicrophonePoll(const MicrophonePoll&) = delete;
  MicrophonePoll& operator=(const MicrophonePoll&) = delete;

  // The first comparison happens one interval after this call; there is no immediate scan.
  void start();

 private:
  void tick();
  void answered(const meeting::MicUsersResult& result);

  MainQueue& queue_;
  Query query_;
  Emit emit_;
  Runner runner_;
  std::optional<TimerId> timer_;
  // Everything below belongs to the queue's thread.
  std::string last_;     // the last joined text compared
  bool asking_ = false;  // a query is out
  int failures_ = 0;     // queries in a row the server did not answer
  int ticksToSkip_ = 0;  // ticks left before the next query while backing off
  // Lets answers that arrive after the poll is gone find nothing.
  std::shared_ptr<MicrophonePoll*> alive_ = std::make_shared<MicrophonePoll*>(this);
};

// The second step of watching meetings: where the platform has a way to see who records
// (detection installed), starts the process's poll on the main queue, emitting "meeting-mic" to
// every page, whether or not the audio server answers yet. Does nothing when a poll runs already.
void watchMicrophone();

// Ends the process's poll so a test can start another.
void resetMicrophonePoll();

}  // namespace pindral::detection
