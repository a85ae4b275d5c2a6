// The microphone as dictation sees it: an input that is opened for one dictation session, reports
// the microphone's format, carries one tap that receives the microphone's buffers, and is started
// and stopped. It records only for the session that made it; a meeting recording opens its own
// streams (platform/audio.h), so neither ever sees the other's buffers. The Linux backend is
// PulseAudio (host/linux/dictation); unit tests use FakeAudioInputs (platform/fake_audio_input.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/base/result.h"
#include "platform/audio.h"

namespace pindral {

// One session's microphone input. All methods are called on the main thread.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The microphone's buffer format; a sample rate or channel count of 0 when there is no usable
  // microphone.
  virtual AudioFormat inputFormat() = 0;
  // Installs the tap: once started, buffers of `frames` frames in `format` go to `sink` on the
  // input's audio thread. An error means the tap could not be installed.
  virtual Status installTap(std::size_t frames, AudioFormat format, AudioSink sink) = 0;
  virtual void removeTap() = 0;
  // Starts recording. `interrupted` is called (on any thread, at most once) when the input stops
  // by itself, for example because the microphone was unplugged.
  virtual Status start(std::function<void()> interrupted) = 0;
  virtual void stop() = 0;
};

class AudioInputFactory {
 public:
  virtual ~AudioInputFactory() = default;
  virtual std::unique_ptr<AudioInput> make() = 0;
};

}  // namespace pindral
