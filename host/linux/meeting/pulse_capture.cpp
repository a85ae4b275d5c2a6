/*
 * Records both sides of a meeting through PulseAudio's threaded mainloop: "me" from a microphone
 * source and "them" from the monitor of the default sink, each as native 32-bit float in the
 * device's own rate and channels, cut into 4096-frame buffers handed to an AudioSink on the
 * mainloop thread. The public calls take the mainloop lock, connect the context if needed, query
 * the server by waiting on the loop, and open a stream pinned to its device. A server-event
 * subscription and each stream's state callback then react to device changes: a microphone change
 * is only reported through the observer, while follow moves the system stream to the new default
 * sink. A generation counter makes stale follow steps do nothing, and Impl's state is touched only
 * under the mainloop lock or from its callbacks.
 */
#include "linux/meeting/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>
#include <vector>

namespace pindral::linux_backend {
namespace {

// Counted in frames, not samples: one buffer holds 4096 × channels floats, e.g. 8192 for a stereo
// source.
constexpr std::size_t kFramesPerBuffer = 4096;

// Decides what a lost device triggers: the observer for the microphone, follow for the system
// sound.
enum class Role { kMicrophone, kSystem };

// One record stream and the 4096-frame buffer it fills.
struct Stream {
  pa_stream* stream = nullptr;
  AudioSink sink;
  AudioFormat format;
  // Interleaved samples not yet handed on; onRead sends them as soon as a full buffer is reached,
  // so between calls they always make up less than one buffer.
  std::vector<float> pending;
  // Back pointer for the static callbacks, which receive only the Stream as user data.
  PulseCapture::Impl* owner = nullptr;
  Role role = Role::kMicrophone;
  bool ready = false;  // reached PA_STREAM_READY; a later failure means its device went away
};

struct ServerInfo {
  std::string defaultSource;
  std::string defaultSink;
  bool done = false;
};

struct DeviceSpec {
  pa_sample_spec spec{};
  // Kept because a removal event carries only an index, which is matched against the device in
  // use.
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  bool monitor = false;  // the source is the monitor of a sink
  bool found = false;
};

struct SinkSpec {
  pa_sample_spec spec{};
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor;  // the name of the sink's monitor source
  bool found = false;
};

// Context of one asynchronous step of following the default output.
struct Follow {
  PulseCapture::Impl* self;
  std::uint64_t generation;
};

}  // namespace

struct PulseCapture::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::unique_ptr<Stream> mic;
  // Compared with the server's later default source; it holds the default's name at start even
  // when another microphone was chosen because the default was a monitor.
  std::string micSourceName;
  std::uint32_t micSourceIndex = PA_INVALID_INDEX;
  std::function<void()> observer;  // guarded by the mainloop lock

  // "them": the monitor of whichever sink is the default, followed as the default changes.
  std::unique_ptr<Stream> system;
  AudioSink systemSink;  // set while the sound the computer plays is being recorded
  std::string systemSinkName;
  std::uint32_t systemSinkIndex = PA_INVALID_INDEX;
  // Raised by each follow and by each start or stop of system audio; in-flight steps carrying an
  // older number return early.
  std::uint64_t followGeneration = 0;

  void follow();
  static void onStreamState(pa_stream* p, void* u);

  // All of the following run with the mainloop lock held.
  Status connect() {
    // A ready context is reused, so later starts share one connection and its subscription.
    if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return okStatus();
    // A failed or terminated context cannot connect again, so it is replaced by a new one.
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Pindral");
    pa_context_set_state_callback(
        context,
        [](pa_context*, void* u) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
        },
        loop);
    // PA_CONTEXT_NOAUTOSPAWN: no sound server is started if none is running; the call then fails.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error(std::string("cannot reach the sound server: ") +
                   pa_strerror(pa_context_errno(context)));
    }
    // pa_threaded_mainloop_wait releases the lock while sleeping, letting the loop thread advance
    // the connection and signal through the state callback.
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        return Error(std::string("cannot reach the sound server: ") +
                     pa_strerror(pa_context_errno(context)));
      }
      pa_threaded_mainloop_wait(loop);
    }
    // Subscribed only once ready: server events carry default-device changes, source and sink
    // events carry removals.
    pa_context_set_subscribe_callback(context, &Impl::onServerEvent, this);
    pa_operation* op = pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK),
        nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    return okStatus();
  }

  // Blocks until the query completes, re-checking after each signal from its callback; a null
  // operation means the request could not be sent, and the result keeps its defaults. Waiting on
  // the loop thread itself would never return.
  void waitFor(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }

  ServerInfo serverInfo() {
    ServerInfo info;
    // Lives on this stack frame, which is safe because waitFor returns only after the callback has
    // run.
    std::pair<Impl*, ServerInfo*> ctx{this, &info};
    waitFor(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<std::pair<Impl*, ServerInfo*>*>(u);
          if (i != nullptr) {
            self->second->defaultSource = i->default_source_name ? i->default_source_name : "";
            self->second->defaultSink = i->default_sink_name ? i->default_sink_name : "";
          }
          self->second->done = true;
          pa_threaded_mainloop_signal(self->first->loop, 0);
        },
        &ctx));
    return info;
  }

  static void keepSource(DeviceSpec& d, const pa_source_info* i) {
    d.spec = i->sample_spec;
    d.index = i->index;
    d.name = i->name != nullptr ? i->name : "";
    // PA_INVALID_INDEX marks a real input; any other value is the index of the sink being
    // monitored.
    d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    d.found = true;
  }

  DeviceSpec sourceSpec(const std::string& name) {
    DeviceSpec d;
    std::pair<Impl*, DeviceSpec*> ctx{this, &d};
    waitFor(pa_context_get_source_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* c = static_cast<std::pair<Impl*, DeviceSpec*>*>(u);
          // A lookup by name delivers one entry and then an eol call; a source that does not exist
          // leaves found false.
          if (eol == 0 && i != nullptr) keepSource(*c->second, i);
          if (eol != 0) pa_threaded_mainloop_signal(c->first->loop, 0);
        },
        &ctx));
    return d;
  }

  // The first source that is not the monitor of an output, in the server's order.
  DeviceSpec firstMicrophone() {
    DeviceSpec d;
    std::pair<Impl*, DeviceSpec*> ctx{this, &d};
    waitFor(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* c = static_cast<std::pair<Impl*, DeviceSpec*>*>(u);
          // The !found test keeps the first match and skips every later entry.
          if (eol == 0 && i != nullptr && !c->second->found &&
              i->monitor_of_sink == PA_INVALID_INDEX) {
            keepSource(*c->second, i);
          }
          if (eol != 0) pa_threaded_mainloop_signal(c->first->loop, 0);
        },
        &ctx));
    return d;
  }

  static void keepSink(SinkSpec& d, const pa_sink_info* i) {
    d.spec = i->sample_spec;
    d.index = i->index;
    d.monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
    // A sink without a monitor source cannot be recorded and counts as not found.
    d.found = !d.monitor.empty();
  }

  SinkSpec sinkSpec(const std::string& name) {
    SinkSpec d;
    std::pair<Impl*, SinkSpec*> ctx{this, &d};
    waitFor(pa_context_get_sink_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* c = static_cast<std::pair<Impl*, SinkSpec*>*>(u);
          if (eol == 0 && i != nullptr) keepSink(*c->second, i);
          if (eol != 0) pa_threaded_mainloop_signal(c->first->loop, 0);
        },
        &ctx));
    return d;
  }

  // Makes a record stream and asks the server to connect it; does not wait for it. The server
  // may never move it to another device: when its device goes away the stream fails instead,
  // so a microphone stream never ends up on a monitor and "them" never on the microphone.
  Result<std::unique_ptr<Stream>> connectStream(const std::string& device,
                                                const pa_sample_spec& deviceSpec, AudioSink sink,
                                                Role role) {
    auto s = std::make_unique<Stream>();
    // Samples are always native float; only rate and channels are taken from the device.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, deviceSpec.rate,
                        static_cast<std::uint8_t>(deviceSpec.channels)};
    s->format = AudioFormat{static_cast<double>(spec.rate), spec.channels};
    s->sink = std::move(sink);
    s->owner = this;
    s->role = role;
    s->pending.reserve(kFramesPerBuffer * spec.channels);
    s->stream = pa_stream_new(context, "Pindral meeting", &spec, nullptr);
    if (s->stream == nullptr) {
      return Error(std::string("cannot record: ") + pa_strerror(pa_context_errno(context)));
    }
    // The callbacks get the raw Stream pointer; closeStream detaches them before the Stream is
    // freed.
    pa_stream_set_state_callback(s->stream, &Impl::onStreamState, s.get());
    pa_stream_set_read_callback(s->stream, &Impl::onRead, s.get());
    pa_buffer_attr attr{};
    // The value -1 lets the server choose the maximum length.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of about one buffer. Example: stereo float frames are 8 bytes, so 4096 ×
    // 8 = 32768 bytes.
    attr.fragsize = static_cast<std::uint32_t>(kFramesPerBuffer * pa_frame_size(&spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s->stream, device.c_str(), &attr, flags) < 0) {
      Status err = Error(std::string("cannot record: ") + pa_strerror(pa_context_errno(context)));
      // The stream never became ready here, so closeStream flushes nothing and only releases it.
      closeStream(s);
      return err.error();
    }
    return s;
  }

  // Opens a stream and waits until it records (not on the mainloop thread).
  Result<std::unique_ptr<Stream>> openStream(const std::string& device,
                                             const pa_sample_spec& deviceSpec, AudioSink sink,
                                             Role role) {
    auto made = connectStream(device, deviceSpec, std::move(sink), role);
    if (!made.ok()) return made.error();
    std::unique_ptr<Stream> s = std::move(made.value());
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s->stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        Status err = Error(std::string("cannot record from ") + device + ": " +
                           pa_strerror(pa_context_errno(context)));
        closeStream(s);
        return err.error();
      }
      // Woken by the signal in onStreamState on each state change.
      pa_threaded_mainloop_wait(loop);
    }
    return s;
  }

  // Hands on what the stream still holds, the frames short of a full buffer included, then
  // closes it, so that nothing said just before a stop or a device change is lost.
  static void closeStream(std::unique_ptr<Stream>& s) {
    if (!s) return;
    if (s->stream != nullptr) {
      // Drains data the server already delivered before the partial buffer below goes out.
      if (pa_stream_get_state(s->stream) == PA_STREAM_READY) onRead(s->stream, 0, s.get());
      const std::size_t channels = static_cast<std::size_t>(s->format.channels);
      if (!s->pending.empty() && channels > 0 && s->sink) {
        // Example: 1500 leftover stereo frames, 3000 floats, go out as one short buffer of 1500
        // frames.
        s->sink(AudioBuffer{s->format, s->pending.data(), s->pending.size() / channels});
      }
      s->pending.clear();
      // Detached before disconnecting so that the stream ending does not reach onStreamState,
      // which would report a lost device for a Stream about to be freed.
      pa_stream_set_read_callback(s->stream, nullptr, nullptr);
      pa_stream_set_state_callback(s->stream, nullptr, nullptr);
      pa_stream_disconnect(s->stream);
      pa_stream_unref(s->stream);
    }
    s.reset();
  }

  // Mainloop thread: hands on every complete 4096-frame buffer.
  static void onRead(pa_stream* p, size_t, void* u) {
    auto* s = static_cast<Stream*>(u);
    const std::size_t channels = static_cast<std::size_t>(s->format.channels);
    const std::size_t want = kFramesPerBuffer * channels;
    const void* data = nullptr;
    size_t bytes = 0;
    for (;;) {
      size_t readable = pa_stream_readable_size(p);
      // PulseAudio returns -1 as its error value here.
      if (readable == 0 || readable == static_cast<size_t>(-1)) break;
      if (pa_stream_peek(p, &data, &bytes) < 0 || bytes == 0) break;
      // A null pointer with bytes set is a hole in the stream: nothing is copied, but it is still
      // dropped.
      if (data != nullptr) {
        const float* f = static_cast<const float*>(data);
        std::size_t n = bytes / sizeof(float);
        for (std::size_t i = 0; i < n;) {
          // Example: with 8192 wanted, 8000 pending and 500 arriving, 192 complete a buffer that
          // goes out, and the other 308 start the next.
          std::size_t take = std::min(want - s->pending.size(), n - i);
          s->pending.insert(s->pending.end(), f + i, f + i + take);
          i += take;
          if (s->pending.size() == want) {
            // The sink gets a pointer into pending that is valid only during the call, since
            // pending is cleared right after.
            s->sink(AudioBuffer{s->format, s->pending.data(), kFramesPerBuffer});
            s->pending.clear();
          }
        }
      }
      pa_stream_drop(p);
    }
  }

  // Mainloop thread: a changed default device, or the microphone's source or the recorded
  // sink removed.
  static void onServerEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                            void* u) {
    auto* self = static_cast<Impl*>(u);
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The microphone is not reopened here; the observer is told and the owner decides.
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->micSourceIndex && self->mic && self->observer) {
      self->observer();
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->systemSinkIndex && self->systemSink) {
      self->follow();
      return;
    }
    // Server events include default-device changes; the new defaults are fetched without waiting,
    // because this runs on the mainloop thread.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      pa_operation* op = pa_context_get_server_info(
          c,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* self = static_cast<Impl*>(u);
            if (i == nullptr) return;
            std::string source = i->default_source_name ? i->default_source_name : "";
            std::string sink = i->default_sink_name ? i->default_sink_name : "";
            // Compared with the name kept at start, so any change of the default source is
            // reported.
            if (self->mic && self->observer && source != self->micSourceName) self->observer();
            if (self->systemSink && sink != self->systemSinkName) self->follow();
          },
          self);
      if (op != nullptr) pa_operation_unref(op);
    }
  }
};

// Mainloop thread (or a waiting caller): wakes a caller waiting for the stream; a stream that
// fails after it was recording has lost its device.
void PulseCapture::Impl::onStreamState(pa_stream* p, void* u) {
  auto* s = static_cast<Stream*>(u);
  Impl* self = s->owner;
  // Signals first, so a caller in openStream wakes on every state change, failures included.
  pa_threaded_mainloop_signal(self->loop, 0);
  pa_stream_state_t st = pa_stream_get_state(p);
  if (st == PA_STREAM_READY) {
    s->ready = true;
    return;
  }
  // Failures before READY are left to the caller waiting in openStream, which reports them as an
  // error.
  if (PA_STREAM_IS_GOOD(st) || !s->ready) return;
  // Cleared so that one stream reports its loss only once.
  s->ready = false;
  if (s->role == Role::kMicrophone) {
    if (self->observer) self->observer();
  } else {
    self->follow();
  }
}

// Mainloop thread or with the lock held; never waits. Moves "them" onto the monitor of the
// current default sink, unless it records that one already. Each step checks that no later
// change has started over.
void PulseCapture::Impl::follow() {
  if (!systemSink || context == nullptr) return;
  // Owned from here by the callback, which takes it into a unique_ptr.
  auto* step = new Follow{this, ++followGeneration};
  pa_operation* op = pa_context_get_server_info(
      context,
      [](pa_context* c, const pa_server_info* i, void* u) {
        std::unique_ptr<Follow> f(static_cast<Follow*>(u));
        Impl* self = f->self;
        if (!self->systemSink || f->generation != self->followGeneration) return;
        // Empty when the query failed or no sink is the default.
        std::string sink = i != nullptr && i->default_sink_name ? i->default_sink_name : "";
        bool recording = self->system && self->system->ready;
        // Already recording the default sink: nothing to do. A stream that failed has ready false
        // and is reopened even on the same sink.
        if (recording && sink == self->systemSinkName) return;
        if (sink.empty()) {
          closeStream(self->system);  // nothing plays anywhere
          self->systemSinkName.clear();
          self->systemSinkIndex = PA_INVALID_INDEX;
          return;
        }
        // Carries the same generation, so a newer follow cancels this step too.
        auto* next = new Follow{self, f->generation};
        pa_operation* op = pa_context_get_sink_info_by_name(
            c, sink.c_str(),
            [](pa_context*, const pa_sink_info* si, int eol, void* u) {
              auto* f = static_cast<Follow*>(u);
              Impl* self = f->self;
              // The list callback runs once more with eol set after the entry, or only that once
              // on error; only then is next freed.
              if (eol != 0) {
                delete f;
                return;
              }
              if (si == nullptr || !self->systemSink || f->generation != self->followGeneration) {
                return;
              }
              SinkSpec d;
              keepSink(d, si);
              if (!d.found) return;
              closeStream(self->system);
              // Connects without waiting, because this runs on the mainloop thread, which cannot
              // wait on itself; readiness arrives later through onStreamState.
              auto made = self->connectStream(d.monitor, d.spec, self->systemSink, Role::kSystem);
              if (!made.ok()) return;
              self->system = std::move(made.value());
              self->systemSinkName = si->name != nullptr ? si->name : "";
              self->systemSinkIndex = d.index;
            },
            next);
        if (op != nullptr) {
          pa_operation_unref(op);
        } else {
          // The request could not be sent, so its step is freed here; the same holds for step
          // below.
          delete next;
        }
      },
      step);
  if (op != nullptr) {
    pa_operation_unref(op);
  } else {
    delete step;
  }
}

namespace {
// Every public entry point holds this for its whole body.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Lock() { pa_threaded_mainloop_unlock(l_); }

 private:
  pa_threaded_mainloop* l_;
};
}  // namespace

// The loop thread starts at construction; the context connects on the first start.
PulseCapture::PulseCapture() : impl_(std::make_unique<Impl>()) {
  impl_->loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(impl_->loop);
}

PulseCapture::~PulseCapture() {
  {
    Lock lock(impl_->loop);
    Impl::closeStream(impl_->mic);
    Impl::closeStream(impl_->system);
    if (impl_->context != nullptr) {
      pa_context_disconnect(impl_->context);
      pa_context_unref(impl_->context);
      impl_->context = nullptr;
    }
  }
  // The lock scope has already ended, because stopping waits for the loop thread to exit.
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
}

Status PulseCapture::startMicrophone(AudioSink sink) {
  Lock lock(impl_->loop);
  // Any previous microphone stream is flushed and closed first, even if the new one then fails.
  Impl::closeStream(impl_->mic);
  // Cleared so that no removal event for the old source is reported while the new one is set up.
  impl_->micSourceIndex = PA_INVALID_INDEX;
  if (Status s = impl_->connect(); !s.ok()) return s;
  ServerInfo info = impl_->serverInfo();
  DeviceSpec dev;
  if (!info.defaultSource.empty()) dev = impl_->sourceSpec(info.defaultSource);
  // The server falls back on an output's monitor when the microphone goes away: that is the
  // other participants, never "me". Another microphone will do; otherwise there is none.
  if (!dev.found || dev.monitor) dev = impl_->firstMicrophone();
  if (!dev.found) return Error("there is no microphone");
  // A zero rate or channel count is rejected before any stream is asked for.
  if (dev.spec.rate == 0 || dev.spec.channels == 0) {
    return Error("the microphone has no usable format");
  }
  auto stream = impl_->openStream(dev.name, dev.spec, std::move(sink), Role::kMicrophone);
  if (!stream.ok()) return stream.error();
  impl_->mic = std::move(stream.value());
  // Example: default "x.monitor", so the first real microphone "y" is recorded; micSourceName is
  // still "x.monitor", and a later change of default away from it reaches the observer.
  impl_->micSourceName = info.defaultSource;
  impl_->micSourceIndex = dev.index;
  return okStatus();
}

void PulseCapture::stopMicrophone() {
  Lock lock(impl_->loop);
  Impl::closeStream(impl_->mic);
  impl_->micSourceIndex = PA_INVALID_INDEX;
}

Status PulseCapture::startSystemAudio(AudioSink sink) {
  Lock lock(impl_->loop);
  // Clearing the sink and raising the generation first makes any follow already in flight stop
  // before the old stream is closed.
  impl_->systemSink = nullptr;
  ++impl_->followGeneration;
  Impl::closeStream(impl_->system);
  if (Status s = impl_->connect(); !s.ok()) return s;
  ServerInfo info = impl_->serverInfo();
  if (info.defaultSink.empty()) return Error("there is no sound output to record");
  SinkSpec dev = impl_->sinkSpec(info.defaultSink);
  if (!dev.found || dev.spec.rate == 0 || dev.spec.channels == 0) {
    return Error("the sound output cannot be recorded");
  }
  // Passed as a copy because follow needs the sink later to reopen the stream after a device
  // change.
  auto stream = impl_->openStream(dev.monitor, dev.spec, sink, Role::kSystem);
  if (!stream.ok()) return stream.error();
  impl_->system = std::move(stream.value());
  // Set only once the stream records, so server events arriving while openStream waits start no
  // follow.
  impl_->systemSink = std::move(sink);
  impl_->systemSinkName = info.defaultSink;
  impl_->systemSinkIndex = dev.index;
  return okStatus();
}

void PulseCapture::stopSystemAudio() {
  Lock lock(impl_->loop);
  // Same order as in startSystemAudio: in-flight follow steps are cancelled before the stream
  // closes.
  impl_->systemSink = nullptr;
  ++impl_->followGeneration;
  Impl::closeStream(impl_->system);
  impl_->systemSinkName.clear();
  impl_->systemSinkIndex = PA_INVALID_INDEX;
}

void PulseCapture::observeConfiguration(std::function<void()> observer) {
  Lock lock(impl_->loop);
  // Set under the lock because the mainloop callbacks read it; it is called on the mainloop
  // thread.
  impl_->observer = std::move(observer);
}

}  // namespace pindral::linux_backend
