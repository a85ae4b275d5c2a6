// Installs meeting detection over PulseAudio, /proc and the desktop entries, and the GTK
// prompt and bar panels.
#include "linux/setup.h"

#include <unistd.h>

#include "core/detection/bar.h"
#include "core/detection/mic_users.h"
#include "core/detection/prompt.h"
#include "linux/detection/panels.h"
#include "linux/detection/processes.h"
#include "linux/detection/pulse_streams.h"

namespace pindral::linux_backend {
namespace {

const LinuxSetup kDetectionSetup([] {
  // They live as long as the process, like the scan and the panels' users.
  static PulseCaptureStreams streams;
  static ProcTable processes;
  static DesktopEntries applications;
  static GtkPromptPanels prompts;
  static GtkBarPanels bars;
  detection::setScanEnv(
      detection::ScanEnv{&streams, &processes, &applications, static_cast<int>(::getpid())});
  meeting::setPromptPanels(&prompts);
  meeting::setBarPanels(&bars);
});

}  // namespace
}  // namespace pindral::linux_backend
