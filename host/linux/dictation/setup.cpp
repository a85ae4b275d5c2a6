// Installs the dictation engine's Linux backends: the PulseAudio microphone, PocketSphinx
// recognition with the same speech models as the meeting recorder (but recognizers of its own),
// and permissions that the desktop grants.
#include "linux/setup.h"

#include <memory>

#include "core/dictation/engine.h"
#include "core/dictation/recognizers.h"
#include "linux/dictation/pulse_input.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral::linux_backend {
namespace {

const LinuxSetup kDictationSetup([] {
  // They live as long as the process, like the engine that uses them.
  static PulseAudioInputs inputs;
  static SphinxRecognizers sphinx;
  static dictation::DictationRecognizers recognizers(sphinx, nullptr);
  static meeting::GrantedPermissions permissions;
  dictation::setDictationEngine(
      std::make_shared<dictation::DictationEngine>(dictation::DictationEngine::Env{
          nullptr, &inputs, &permissions, &recognizers, nullptr, nullptr}));
});

}  // namespace
}  // namespace pindral::linux_backend
