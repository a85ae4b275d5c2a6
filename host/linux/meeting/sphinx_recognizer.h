// Speech recognition on this computer with PocketSphinx. A locale is available, with on-device
// support, when a model for it is installed in the system's model folder (Debian ships only
// en-US); every other locale is not. Each recognizer owns one decoder, loaded on its first
// request (about a second and 100 MB) and reused by every later request, and one worker thread
// that decodes its requests in order and delivers their results.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace pindral::linux_backend {

struct SphinxModel {
  std::string acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::string languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
};

// Where Debian's PocketSphinx models live: one folder per locale, named by the locale in lower
// case ("en-us") or by its language alone ("de"), holding the acoustic model (a folder with an
// "mdef" file), a language model ("*.lm.bin", "*.lm" or "*.lm.dmp"; phone models aside) and a
// pronunciation dictionary ("*.dict").
inline constexpr const char* kSphinxModelFolder = "/usr/share/pocketsphinx/model";

// The model installed in `folder` for a locale identifier ("en-US", "en_us"), or nullopt. Only
// identifiers made of a two- or three-letter language and an optional two-letter region are
// looked up, so no identifier can name a path outside the folder.
std::optional<SphinxModel> findSphinxModel(const std::string& locale,
                                           const std::string& folder = kSphinxModelFolder);

class SphinxRecognizers final : public RecognizerFactory {
 public:
  // Serves every locale that has a model in the system's model folder.
  SphinxRecognizers() : folder_(kSphinxModelFolder) {}
  // Serves en-US with the given model, and nothing else.
  explicit SphinxRecognizers(SphinxModel model) : model_(std::move(model)) {}
  // Serves every locale that has a model in `folder`.
  struct ModelFolder {
    std::string path;
  };
  explicit SphinxRecognizers(ModelFolder folder) : folder_(std::move(folder.path)) {}

  std::shared_ptr<SpeechRecognizer> make(const std::string& locale) override;

  // True for the locale identifiers that a model in the system's model folder serves
  // ("en-US", "en_us" ... on Debian).
  static bool servesLocale(const std::string& locale);
  // The locales (lower case, "en-us") with a model in the system's model folder.
  static std::vector<std::string> installedLocales(const std::string& folder = kSphinxModelFolder);

 private:
  std::optional<SphinxModel> model_;  // set: en-US only, with this model
  std::string folder_;
};

// Converts interleaved float audio of any rate and channel count into 16 kHz mono 16-bit
// samples, keeping its state across buffers (each output sample averages the input it covers).
class Downmixer {
 public:
  void convert(const AudioBuffer& in, std::vector<short>& out);

 private:
  AudioFormat format_;
  double phase_ = 0;
  double sum_ = 0;
};

}  // namespace pindral::linux_backend
