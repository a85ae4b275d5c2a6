// Audio capture through the PulseAudio client API (also served by PipeWire's pulse server): the
// default source is the microphone (never the monitor of an output), the monitor of the default
// sink is the sound the computer plays, and it follows the default sink as it changes. Streams
// are opened so that the server cannot move them to another device. Buffers are 32-bit float in
// the device's own rate and channel count, 4096 frames each (a closing stream hands on its last,
// shorter one), delivered on PulseAudio's mainloop thread or, when a stream is stopped, on the
// caller's.
#pragma once

#include <memory>

#include "platform/audio.h"

namespace pindral::linux_backend {

class PulseCapture final : public AudioCapture {
 public:
  PulseCapture();
  ~PulseCapture() override;

  Status startMicrophone(AudioSink sink) override;
  void stopMicrophone() override;
  Status startSystemAudio(AudioSink sink) override;
  void stopSystemAudio() override;
  // Called on the mainloop thread when the default source changes or the microphone's source
  // or stream goes away.
  void observeConfiguration(std::function<void()> observer) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pindral::linux_backend
