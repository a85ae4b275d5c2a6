// The dictation package: the host's side of voice typing. `Start` and `Stop` call into the native
// dictation engine (engine.h); the engine's reports come back through `pindralDictationText` and
// `pindralDictationEnd`, and `deliver` hands each one to the callback that the latest `Start`
// stored.
//
// Deliveries travel through one process-wide queue with room for 256, drained by one delivery
// thread that runs them in the order the engine reported them. Unlike the meeting event path,
// nothing is ever dropped: a reporter that finds the queue full waits until there is room.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pindral::dictation {

// Room of the delivery queue.
inline constexpr std::size_t kDeliveryQueueCapacity = 256;

using Callback = std::function<void(const std::string&)>;

// Stores both callbacks (replacing those of any earlier session) and starts a session for the
// locale identifier ("en-US"). Returns at once; the outcome arrives through the callbacks.
void Start(const std::string& locale, Callback onText, Callback onEnd);
// Stops the current session at once; no end report follows.
void Stop();

// Queues one report for the matching callback; does nothing while that callback is unset. Waits
// while the queue is full. Callable on any thread but the delivery thread.
void deliver(bool isEnd, const std::string& text);

// For tests: how many deliveries wait in the queue, and how many reporters wait for room.
struct QueueState {
  std::size_t queued = 0;
  int waitingReporters = 0;
};
QueueState queueState();

}  // namespace pindral::dictation

extern "C" {
// Implemented by the dictation engine (engine.cpp). Each copies its argument, queues its work on
// the main queue and returns at once.
void PindralStartDictation(const char* locale);
void PindralStopDictation(void);

// The host's callbacks for the engine's reports, in UTF-8; the argument need only live for the
// call, and null counts as "". Callable on any thread but the delivery thread.
void pindralDictationText(const char* text);
void pindralDictationEnd(const char* reason);
}
