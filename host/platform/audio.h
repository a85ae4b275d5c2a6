// Audio as the core sees it: buffers of interleaved 32-bit float samples, and the capture device
// that records the user's microphone and the sound the computer plays. The Linux backend is
// PulseAudio (host/linux/meeting); unit tests use FakeAudioCapture (platform/fake_audio.h).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/base/result.h"

namespace pindral {

struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

// A view of captured audio that the producer owns; it stays valid only for the duration of the
// call that hands it over. Consumers that keep audio copy it (OwnedAudioBuffer).
struct AudioBuffer {
  AudioFormat format;
  const float* samples = nullptr;  // frames * channels interleaved samples
  std::size_t frames = 0;
};

// A deep copy of an AudioBuffer with the same format, frame count and sample data.
struct OwnedAudioBuffer {
  AudioFormat format;
  std::vector<float> samples;
  std::size_t frames = 0;

  static OwnedAudioBuffer copyOf(const AudioBuffer& b) {
    OwnedAudioBuffer o;
    o.format = b.format;
    o.frames = b.frames;
    o.samples.assign(b.samples, b.samples + b.frames * static_cast<std::size_t>(b.format.channels));
    return o;
  }
  AudioBuffer view() const { return AudioBuffer{format, samples.data(), frames}; }
};

// Receives captured buffers on the device's audio thread. It must return quickly and never wait
// for the main thread.
using AudioSink = std::function<void(const AudioBuffer&)>;

// The recording devices of one process. All methods are called on the main thread.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // (Re)starts the microphone (the default input) in its current format, delivering buffers of
  // 4096 frames to `sink`. A running microphone stream is stopped first, so this is also the
  // restart after silence or a device change.
  virtual Status startMicrophone(AudioSink sink) = 0;
  virtual void stopMicrophone() = 0;

  // Starts recording everything the computer plays (the other participants of a call).
  virtual Status startSystemAudio(AudioSink sink) = 0;
  virtual void stopSystemAudio() = 0;

  // Replaces the observer of audio configuration changes (the default input changed or was
  // removed); an empty function removes it. The observer may be called on any thread.
  virtual void observeConfiguration(std::function<void()> observer) = 0;
};

}  // namespace pindral
