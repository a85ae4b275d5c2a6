// Steps of other areas that the guard runs on reload and shutdown: cancelling a sign-in in
// progress, stopping dictation and stopping the meeting capture. Each area sets its step when it
// is wired in at start-up; a missing step is skipped.
//
// Stopping the capture is asynchronous: the step calls `kept` (on any thread) once the
// recording's last transcript lines are on disk, so the shutdown can wait for them.
#pragma once

#include <functional>
#include <mutex>

namespace pindral {

struct HostSteps {
  std::function<void()> cancelLogin;
  std::function<void()> stopDictation;
  std::function<void(std::function<void()> kept)> stopMeetingCapture;
};

HostSteps hostSteps();
void setHostSteps(HostSteps steps);

}  // namespace pindral
