/*
 * Lists the audio streams that applications are recording, through a private PulseAudio connection
 * opened and closed within one call. captureStreams creates its own mainloop and context and
 * connects without autospawn. It runs the loop until the context settles, then sends two list
 * requests together: sources, to learn which ones monitor an output, and source outputs, the
 * recording streams. Callbacks fill a Scan and count down pending; once both lists end, each
 * stream is marked by whether its source is a monitor. Every wait shares one deadline set at the
 * start, and any timeout or failure yields no list rather than a partial one.
 */
#include "linux/detection/pulse_streams.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>

namespace pindral::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;
// One budget covers connecting and both queries together.
constexpr auto kDeadline = std::chrono::milliseconds(1000);

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
// unique_ptrs are destroyed in reverse order of declaration, so the context is disconnected and
// released before the mainloop it runs on is freed.
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct ProplistDeleter {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};

struct Scan {
  std::set<std::uint32_t> monitors;  // indices of sources that monitor an output
  std::vector<detection::CaptureStream> streams;
  // Index i here belongs to streams[i].
  std::vector<std::uint32_t> sourceOf;  // the source each stream records, by position
  // Counts the list requests still open. failed is set when either list ends in error.
  int pending = 0;
  bool failed = false;
};

std::string property(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  return v != nullptr ? v : "";
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* scan = static_cast<Scan*>(data);
  // A nonzero eol marks the single end call of a list, negative on error. It closes that request
  // exactly once.
  if (eol != 0) {
    if (eol < 0) scan->failed = true;
    --scan->pending;
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) scan->monitors.insert(info->index);
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* scan = static_cast<Scan*>(data);
  if (eol != 0) {
    if (eol < 0) scan->failed = true;
    --scan->pending;
    return;
  }
  detection::CaptureStream s;
  s.applicationName = property(info->proplist, PA_PROP_APPLICATION_NAME);
  // atoi gives 0 for a missing or non-numeric pid.
  s.pid = std::atoi(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).c_str());
  s.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  // Streams that a module made for itself (loopbacks, remaps) belong to no client.
  s.moduleStream = info->client == PA_INVALID_INDEX;
  scan->streams.push_back(std::move(s));
  scan->sourceOf.push_back(info->source);
}

// Runs the loop until `done` holds or the deadline passes; false on the deadline or a failure
// of the loop itself.
template <typename Done>
bool runUntil(pa_mainloop* loop, Clock::time_point deadline, Done done) {
  // done is checked first, so a condition already met returns true without polling. Each poll
  // waits at most the time left: with 300 ms left, the timeout is 300000 µs.
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    if (pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<detection::CaptureStream>> PulseCaptureStreams::captureStreams() {
  Clock::time_point deadline = Clock::now() + kDeadline;
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return std::nullopt;
  std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Pindral");
  std::unique_ptr<pa_context, ContextDeleter> context(pa_context_new_with_proplist(
      pa_mainloop_get_api(loop.get()), "Pindral meeting detection", props.get()));
  if (!context) return std::nullopt;
  // Never start a server of our own: no answer means detection is unsupported here.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::nullopt;
  }
  pa_context* c = context.get();
  // Stops on READY or on any failed or terminated state; the check below tells them apart.
  bool settled = runUntil(loop.get(), deadline, [c] {
    pa_context_state_t st = pa_context_get_state(c);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!settled || pa_context_get_state(c) != PA_CONTEXT_READY) return std::nullopt;

  Scan scan;
  pa_operation* sources = pa_context_get_source_info_list(c, onSource, &scan);
  pa_operation* outputs = pa_context_get_source_output_info_list(c, onSourceOutput, &scan);
  // Only requests that were actually sent are counted. If either could not be sent, the && below
  // skips the wait and the call gives no list.
  if (sources != nullptr) ++scan.pending;
  if (outputs != nullptr) ++scan.pending;
  bool answered = sources != nullptr && outputs != nullptr &&
                  runUntil(loop.get(), deadline, [&scan] { return scan.pending == 0; });
  if (sources != nullptr) pa_operation_unref(sources);
  if (outputs != nullptr) pa_operation_unref(outputs);
  if (!answered || scan.failed) return std::nullopt;

  for (std::size_t i = 0; i < scan.streams.size(); ++i) {
    // Marks streams that record what the computer plays rather than a microphone.
    scan.streams[i].monitorSource = scan.monitors.count(scan.sourceOf[i]) > 0;
  }
  return std::move(scan.streams);
}

}  // namespace pindral::linux_backend
