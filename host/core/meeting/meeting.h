// The meeting package: the path that carries events of the native recorder (capture engine,
// transcription sources, prompt and bar) to the host's listener, and the calls from the host into
// the recorder.
//
// Events travel through one process-wide queue with room for 1024 deliveries, drained by one
// delivery thread that calls the listener in the order the events were produced. Producing an
// event never blocks: when the queue is full the event is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pindral::meeting {

// Room of the event queue.
inline constexpr std::size_t kEventQueueCapacity = 1024;

using Listener = std::function<void(const std::string& kind, const std::string& value)>;

// Replaces the listener. Events produced while there is none are dropped; an event already queued
// is delivered to the listener that was current when it was produced.
void Listen(Listener listener);

// Asks the recorder to start with a locale identifier ("" records without transcription), to
// stop and finish, or to pause or resume. Each returns at once; outcomes arrive as events.
void Start(const std::string& locale);
void Stop();
void Pause(bool paused);

// Zero-terminated copies of `strings` for a native call, and one function that releases them all.
struct CStrings {
  std::vector<char*> pointers;
  std::function<void()> release;
};
CStrings cstrings(const std::vector<std::string>& strings);

// Hands an event of the native recorder to the host; callable on any thread, never blocks.
void emitMeetingEvent(const std::string& kind, const std::string& value = "");

}  // namespace pindral::meeting

extern "C" {
// Implemented by the capture engine (capture.cpp). Each copies its argument, queues its work on
// the main queue and returns at once.
void PindralMeetingStart(const char* locale);
void PindralMeetingStop(void);
void PindralMeetingPause(std::int32_t paused);

// The host's callback for native meeting events; `kind` and `value` need only live for the call.
// A null value counts as "". Callable on any thread; it only copies and enqueues.
void pindralMeetingEvent(const char* kind, const char* value);
}
