/*
 * Records the default microphone through PulseAudio for dictation. PulseAudioInputs owns one
 * Connection, a threaded mainloop plus a context, and gives each PulseInput a shared pointer to
 * it. A PulseInput is used in order: inputFormat picks the default source and reports its rate and
 * channels, installTap sets buffer size, format and sink, start opens a float32 record stream
 * pinned to that source and waits until it is ready, and stop or destruction closes it. Calls take
 * the mainloop lock, while the stream callbacks run on the mainloop thread and cut samples into
 * buffers of exactly the tap's size.
 */
#include "linux/dictation/pulse_input.h"

#include <pulse/pulseaudio.h>

#include <string>
#include <utility>
#include <vector>

namespace pindral::linux_backend {
namespace {

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Lock() { pa_threaded_mainloop_unlock(l_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* l_;
};

// Wakes a thread blocked in pa_threaded_mainloop_wait so it re-checks the state it waits for.
void signalLoop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

// One threaded mainloop and context for every dictation input of the process, connected on
// first use and again after the server went away.
struct PulseAudioInputs::Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // The loop thread starts at once, and the context is made later, in connect.
  Connection() {
    loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop);
  }
  ~Connection() {
    {
      Lock lock(loop);
      if (context != nullptr) {
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // With the mainloop lock held.
  bool connect() {
    // A ready context is reused. Any other state, such as failed, terminated or still connecting,
    // is replaced by a new context.
    if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Pindral");
    // Every state change wakes the wait below.
    pa_context_set_state_callback(
        context, [](pa_context*, void* u) { signalLoop(u); }, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(st)) return false;
      // Releases the lock while blocked so the mainloop thread can run the connection.
      pa_threaded_mainloop_wait(loop);
    }
  }

  // With the mainloop lock held: waits until `op` is done.
  void waitFor(pa_operation* op) {
    // A null op means the request was never sent, so there is nothing to wait for. The request's
    // callback must signal, or this wait never ends.
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

namespace {

// Lives on the caller's stack, and the callbacks write into it while waitFor blocks.
struct SourceInfo {
  pa_threaded_mainloop* loop = nullptr;
  std::string defaultSource;
  pa_sample_spec spec{};
  bool usable = false;
};

class PulseInput final : public AudioInput {
 public:
  explicit PulseInput(std::shared_ptr<PulseAudioInputs::Connection> c) : c_(std::move(c)) {}
  ~PulseInput() override { stop(); }

  AudioFormat inputFormat() override {
    Lock lock(c_->loop);
    source_.clear();
    // source_ was cleared first, so after any failure installTap refuses and an empty format is
    // returned.
    if (!c_->connect()) return {};
    SourceInfo info;
    info.loop = c_->loop;
    c_->waitFor(pa_context_get_server_info(
        c_->context,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* info = static_cast<SourceInfo*>(u);
          if (i != nullptr && i->default_source_name != nullptr) {
            info->defaultSource = i->default_source_name;
          }
          // Signals even when i is null, so the waiting caller always wakes.
          signalLoop(info->loop);
        },
        &info));
    if (info.defaultSource.empty()) return {};
    c_->waitFor(pa_context_get_source_info_by_name(
        c_->context, info.defaultSource.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* info = static_cast<SourceInfo*>(u);
          // A sink's monitor is what the computer plays, never the user's voice: with no
          // microphone left, PulseAudio may make one the default source.
          if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
            info->spec = i->sample_spec;
            info->usable = true;
          }
          // Called once with the source and once more with eol set, so only the last call wakes
          // the waiter.
          if (eol != 0) signalLoop(info->loop);
        },
        &info));
    if (!info.usable || info.spec.rate == 0 || info.spec.channels == 0) return {};
    source_ = info.defaultSource;
    return AudioFormat{static_cast<double>(info.spec.rate), info.spec.channels};
  }

  Status installTap(std::size_t frames, AudioFormat format, AudioSink sink) override {
    Lock lock(c_->loop);
    // The rate and channel count must fit PulseAudio's limits, because start casts them into a
    // pa_sample_spec.
    if (source_.empty() || frames == 0 || format.sampleRate < 1 || format.channels < 1 ||
        format.channels > static_cast<int>(PA_CHANNELS_MAX) || format.sampleRate > PA_RATE_MAX) {
      return Error("the microphone cannot take this tap");
    }
    frames_ = frames;
    format_ = format;
    sink_ = std::move(sink);
    return okStatus();
  }

  void removeTap() override {
    Lock lock(c_->loop);
    // The stream keeps running, and onRead drops data while no sink is set.
    sink_ = nullptr;
  }

  Status start(std::function<void()> interrupted) override {
    Lock lock(c_->loop);
    // Any earlier stream is closed first, so a second start replaces the first.
    closeStream();
    if (!sink_) return Error("the microphone has no tap");
    if (!c_->connect()) return Error("cannot reach the sound server");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate),
                        static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(c_->context, "Pindral dictation", &spec, nullptr);
    if (stream_ == nullptr) return Error("cannot record the microphone");
    interrupted_ = std::move(interrupted);
    // ready_ stays false until READY, so a failure while opening is returned as an error instead
    // of calling interrupted.
    ready_ = false;
    pending_.clear();
    pending_.reserve(frames_ * static_cast<std::size_t>(format_.channels));
    pa_stream_set_state_callback(stream_, &PulseInput::onState, this);
    pa_stream_set_read_callback(stream_, &PulseInput::onRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For example, 1024 frames of 2-channel float32 give 1024 × 8 = 8192 bytes per fragment; a
    // maxlength of -1 lets the server choose.
    attr.fragsize = static_cast<std::uint32_t>(frames_ * pa_frame_size(&spec));
    // Pinned to the source: when the microphone goes away the stream ends (and the session with
    // it) instead of being moved onto whatever PulseAudio picks next.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      closeStream();
      return Error("cannot record the microphone");
    }
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        closeStream();
        return Error("cannot record the microphone");
      }
      pa_threaded_mainloop_wait(c_->loop);
    }
    ready_ = true;
    return okStatus();
  }

  void stop() override {
    Lock lock(c_->loop);
    closeStream();
  }

 private:
  // With the mainloop lock held.
  void closeStream() {
    interrupted_ = nullptr;
    ready_ = false;
    if (stream_ == nullptr) return;
    // The callbacks are cleared before disconnecting, so none of them reaches this object
    // afterwards. Because interrupted_ is cleared too, stop never reports an interruption.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Mainloop thread.
  static void onState(pa_stream* p, void* u) {
    auto* self = static_cast<PulseInput*>(u);
    signalLoop(self->c_->loop);
    // Reports only a stream that was ready and then failed or ended, and std::exchange makes it
    // report at most once.
    if (!self->ready_ || PA_STREAM_IS_GOOD(pa_stream_get_state(p))) return;
    if (auto interrupted = std::exchange(self->interrupted_, nullptr)) interrupted();
  }

  // Mainloop thread: hands on every complete buffer of the tap's size.
  static void onRead(pa_stream* p, size_t, void* u) {
    auto* self = static_cast<PulseInput*>(u);
    const std::size_t want = self->frames_ * static_cast<std::size_t>(self->format_.channels);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(p) > 0) {
      if (pa_stream_peek(p, &data, &bytes) < 0 || bytes == 0) break;
      if (data != nullptr && self->sink_) {  // no data: a hole in the stream
        const float* f = static_cast<const float*>(data);
        std::size_t n = bytes / sizeof(float);
        for (std::size_t i = 0; i < n;) {
          // With 1024 frames and 2 channels, want is 2048 floats. A 3000-float fragment hands on
          // one full buffer and keeps 952 for the next.
          std::size_t take = std::min(want - self->pending_.size(), n - i);
          self->pending_.insert(self->pending_.end(), f + i, f + i + take);
          i += take;
          if (self->pending_.size() == want) {
            // The buffer points into pending_, which is cleared right after, so the data stays
            // valid only during the sink call.
            self->sink_(AudioBuffer{self->format_, self->pending_.data(), self->frames_});
            self->pending_.clear();
          }
        }
      }
      // Each successful peek, a hole included, must be followed by a drop to move on in the
      // stream.
      pa_stream_drop(p);
    }
  }

  // The shared Connection stays alive while any input still holds it, even after the factory is
  // gone.
  std::shared_ptr<PulseAudioInputs::Connection> c_;
  // All below are guarded by the mainloop lock.
  std::string source_;
  std::size_t frames_ = 0;
  AudioFormat format_;
  AudioSink sink_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  std::vector<float> pending_;
  std::function<void()> interrupted_;
};

}  // namespace

PulseAudioInputs::PulseAudioInputs() : connection_(std::make_shared<Connection>()) {}
PulseAudioInputs::~PulseAudioInputs() = default;

std::unique_ptr<AudioInput> PulseAudioInputs::make() {
  return std::make_unique<PulseInput>(connection_);
}

}  // namespace pindral::linux_backend
