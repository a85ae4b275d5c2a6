#include "linux/meeting/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>
#include <vector>

namespace pindral::linux_backend {
namespace {

constexpr std::size_t kFramesPerBuffer = 4096;

// One record stream and the 4096-frame buffer it fills.
struct Stream {
  pa_stream* stream = nullptr;
  AudioSink sink;
  AudioFormat format;
  std::vector<float> pending;
  bool failed = false;
};

struct ServerInfo {
  std::string defaultSource;
  std::string defaultSink;
  bool done = false;
};

struct DeviceSpec {
  pa_sample_spec spec{};
  std::uint32_t index = PA_INVALID_INDEX;
  bool found = false;
  bool done = false;
};

}  // namespace

struct PulseCapture::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::unique_ptr<Stream> mic;
  std::unique_ptr<Stream> system;
  std::string micSourceName;
  std::uint32_t micSourceIndex = PA_INVALID_INDEX;
  std::function<void()> observer;  // guarded by the mainloop lock

  // All of the following run with the mainloop lock held.
  Status connect() {
    if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return okStatus();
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
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error(std::string("cannot reach the sound server: ") +
                   pa_strerror(pa_context_errno(context)));
    }
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        return Error(std::string("cannot reach the sound server: ") +
                     pa_strerror(pa_context_errno(context)));
      }
      pa_threaded_mainloop_wait(loop);
    }
    pa_context_set_subscribe_callback(context, &Impl::onServerEvent, this);
    pa_operation* op =
        pa_context_subscribe(context,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                 PA_SUBSCRIPTION_MASK_SOURCE),
                             nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    return okStatus();
  }

  void waitFor(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }

  ServerInfo serverInfo() {
    ServerInfo info;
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

  DeviceSpec sourceSpec(const std::string& name) {
    DeviceSpec d;
    std::pair<Impl*, DeviceSpec*> ctx{this, &d};
    waitFor(pa_context_get_source_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* c = static_cast<std::pair<Impl*, DeviceSpec*>*>(u);
          if (eol == 0 && i != nullptr) {
            c->second->spec = i->sample_spec;
            c->second->index = i->index;
            c->second->found = true;
          }
          if (eol != 0) pa_threaded_mainloop_signal(c->first->loop, 0);
        },
        &ctx));
    return d;
  }

  Result<std::unique_ptr<Stream>> openStream(const std::string& device,
                                             const pa_sample_spec& deviceSpec, AudioSink sink) {
    auto s = std::make_unique<Stream>();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, deviceSpec.rate,
                        static_cast<std::uint8_t>(deviceSpec.channels)};
    s->format = AudioFormat{static_cast<double>(spec.rate), spec.channels};
    s->sink = std::move(sink);
    s->pending.reserve(kFramesPerBuffer * spec.channels);
    s->stream = pa_stream_new(context, "Pindral meeting", &spec, nullptr);
    if (s->stream == nullptr) {
      return Error(std::string("cannot record: ") + pa_strerror(pa_context_errno(context)));
    }
    pa_stream_set_state_callback(
        s->stream,
        [](pa_stream*, void* u) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
        },
        loop);
    pa_stream_set_read_callback(s->stream, &Impl::onRead, s.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kFramesPerBuffer * pa_frame_size(&spec));
    if (pa_stream_connect_record(s->stream, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      Status err = Error(std::string("cannot record: ") + pa_strerror(pa_context_errno(context)));
      closeStream(s);
      return err.error();
    }
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s->stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        Status err = Error(std::string("cannot record from ") + device + ": " +
                           pa_strerror(pa_context_errno(context)));
        closeStream(s);
        return err.error();
      }
      pa_threaded_mainloop_wait(loop);
    }
    return s;
  }

  static void closeStream(std::unique_ptr<Stream>& s) {
    if (!s) return;
    if (s->stream != nullptr) {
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
    while (pa_stream_readable_size(p) > 0) {
      if (pa_stream_peek(p, &data, &bytes) < 0 || bytes == 0) break;
      if (data != nullptr) {
        const float* f = static_cast<const float*>(data);
        std::size_t n = bytes / sizeof(float);
        for (std::size_t i = 0; i < n;) {
          std::size_t take = std::min(want - s->pending.size(), n - i);
          s->pending.insert(s->pending.end(), f + i, f + i + take);
          i += take;
          if (s->pending.size() == want) {
            s->sink(AudioBuffer{s->format, s->pending.data(), kFramesPerBuffer});
            s->pending.clear();
          }
        }
      }
      pa_stream_drop(p);
    }
  }

  // Mainloop thread: a changed default source, or the microphone's source removed.
  static void onServerEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                            void* u) {
    auto* self = static_cast<Impl*>(u);
    if (!self->mic || !self->observer) return;
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->micSourceIndex) {
      self->observer();
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      pa_operation* op = pa_context_get_server_info(
          c,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* self = static_cast<Impl*>(u);
            if (i == nullptr || !self->mic || !self->observer) return;
            std::string now = i->default_source_name ? i->default_source_name : "";
            if (now != self->micSourceName) self->observer();
          },
          self);
      if (op != nullptr) pa_operation_unref(op);
    }
  }
};

namespace {
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Lock() { pa_threaded_mainloop_unlock(l_); }

 private:
  pa_threaded_mainloop* l_;
};
}  // namespace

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
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
}

Status PulseCapture::startMicrophone(AudioSink sink) {
  Lock lock(impl_->loop);
  Impl::closeStream(impl_->mic);
  if (Status s = impl_->connect(); !s.ok()) return s;
  ServerInfo info = impl_->serverInfo();
  if (info.defaultSource.empty()) return Error("there is no microphone");
  DeviceSpec dev = impl_->sourceSpec(info.defaultSource);
  if (!dev.found || dev.spec.rate == 0 || dev.spec.channels == 0) {
    return Error("the microphone has no usable format");
  }
  auto stream = impl_->openStream(info.defaultSource, dev.spec, std::move(sink));
  if (!stream.ok()) return stream.error();
  impl_->mic = std::move(stream.value());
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
  Impl::closeStream(impl_->system);
  if (Status s = impl_->connect(); !s.ok()) return s;
  ServerInfo info = impl_->serverInfo();
  if (info.defaultSink.empty()) return Error("there is no sound output to record");
  // "@DEFAULT_SINK@.monitor" is refused by PulseAudio 16; the monitor's own name is not.
  std::string monitor = info.defaultSink + ".monitor";
  DeviceSpec dev = impl_->sourceSpec(monitor);
  if (!dev.found) {
    monitor = "@DEFAULT_MONITOR@";
    dev = impl_->sourceSpec(monitor);
  }
  if (!dev.found || dev.spec.rate == 0 || dev.spec.channels == 0) {
    return Error("the sound output cannot be recorded");
  }
  auto stream = impl_->openStream(monitor, dev.spec, std::move(sink));
  if (!stream.ok()) return stream.error();
  impl_->system = std::move(stream.value());
  return okStatus();
}

void PulseCapture::stopSystemAudio() {
  Lock lock(impl_->loop);
  Impl::closeStream(impl_->system);
}

void PulseCapture::observeConfiguration(std::function<void()> observer) {
  Lock lock(impl_->loop);
  impl_->observer = std::move(observer);
}

}  // namespace pindral::linux_backend
