// Speech recognition on this computer with PocketSphinx: en-US is available with on-device
// support, every other locale is not. Each recognizer owns one decoder, loaded on its first
// request (about a second and 100 MB) and reused by every later request, and one worker thread
// that decodes its requests in order and delivers their results.
#pragma once

#include <memory>
#include <string>

#include "platform/speech.h"

namespace pindral::linux_backend {

struct SphinxModel {
  std::string acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::string languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
};

class SphinxRecognizers final : public RecognizerFactory {
 public:
  explicit SphinxRecognizers(SphinxModel model = {}) : model_(std::move(model)) {}
  std::shared_ptr<SpeechRecognizer> make(const std::string& locale) override;

  // True for the locale identifiers the model serves ("en-US", "en_us" ...).
  static bool servesLocale(const std::string& locale);

 private:
  SphinxModel model_;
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
