// The dictation microphone through the PulseAudio client API: the default source, never a sink's
// monitor, recorded as 32-bit float in the source's own rate and channel count and regrouped into
// the tap's buffer size, delivered on PulseAudio's mainloop thread. Every input opens a stream of
// its own (pinned to its source, so PulseAudio never moves it onto another device) on a
// connection that only dictation uses; a meeting recording's streams are never shared with it.
#pragma once

#include <memory>

#include "platform/audio_input.h"

namespace pindral::linux_backend {

class PulseAudioInputs final : public AudioInputFactory {
 public:
  PulseAudioInputs();
  ~PulseAudioInputs() override;
  std::unique_ptr<AudioInput> make() override;

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace pindral::linux_backend
