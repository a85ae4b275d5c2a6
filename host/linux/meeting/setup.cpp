// Installs the meeting recorder's Linux backends: PulseAudio capture, PocketSphinx recognition,
// permissions that the desktop grants, and the file manager for revealing recordings.
#include "linux/setup.h"

#include <memory>

#include "core/meeting/capture.h"
#include "core/meeting/recordings.h"
#include "linux/meeting/pulse_capture.h"
#include "linux/meeting/reveal_folder.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral::linux_backend {
namespace {

const LinuxSetup kMeetingSetup([] {
  // They live as long as the process, like the engine that uses them.
  static PulseCapture audio;
  static SphinxRecognizers recognizers;
  static meeting::GrantedPermissions permissions;
  meeting::setCaptureEngine(std::make_shared<meeting::CaptureEngine>(
      meeting::CaptureEngine::Env{nullptr, nullptr, &audio, &permissions, &recognizers}));
  meeting::setRevealFolder(&revealFolderInFileManager);
});

}  // namespace
}  // namespace pindral::linux_backend
