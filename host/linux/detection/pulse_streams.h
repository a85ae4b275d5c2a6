// The audio server's capture streams (PulseAudio source outputs), read through the PulseAudio
// client API with a private, short-lived connection per call, so a scan works on any thread and
// an audio server that restarts is simply found again.
#pragma once

#include "core/detection/mic_users.h"

namespace pindral::linux_backend {

class PulseCaptureStreams final : public detection::CaptureStreamList {
 public:
  // Blocks the calling thread for at most about a second when the server does not answer.
  std::optional<std::vector<detection::CaptureStream>> captureStreams() override;
};

}  // namespace pindral::linux_backend
