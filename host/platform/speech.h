// Speech recognition as the core sees it: one recognizer per locale, which runs streaming
// requests fed with audio buffers and reports partial and final transcriptions. The Linux
// backend is PocketSphinx (host/linux/meeting); unit tests use FakeRecognizers
// (platform/fake_speech.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "platform/audio.h"

namespace pindral {

// One recognised word or phrase of a final transcription; times are seconds from the start of
// the request's audio, confidence is between 0 and 1.
struct RecognitionSegment {
  std::string text;
  double timestamp = 0;
  double duration = 0;
  double confidence = 0;
};

struct RecognitionResult {
  std::string text;  // the best transcription, formatted
  bool isFinal = false;
  std::vector<RecognitionSegment> segments;  // the best transcription's segments (final only)
  // How many frames of the request's audio, counted from its first appended frame, the
  // recognizer had taken in when it produced this result; unset when it does not say. A final
  // result that ends the request by itself (the recognizer heard the utterance end) before all
  // appended audio was taken in leaves the rest unheard: the caller feeds it to its next request.
  std::optional<std::size_t> heardFrames;
};

// Called with a result, an error, or both; never on the thread that is inside a call to the
// recognizer or its request, and never after the request was cancelled and the cancel returned.
using RecognitionHandler = std::function<void(const RecognitionResult* result, const Error* error)>;

// A streaming recognition request. Methods may be called from any thread and never block for
// long: audio is queued, recognition happens on the recognizer's own thread.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  // Adds audio; ignored once the audio has ended or the request has finished.
  virtual void append(const AudioBuffer& buffer) = 0;
  // Marks the end of the audio: the recognizer delivers its final result (or an error) soon.
  virtual void endAudio() = 0;
  // Abandons the request: no further result is delivered.
  virtual void cancel() = 0;
};

struct RecognitionOptions {
  bool reportPartialResults = true;
  bool requiresOnDeviceRecognition = false;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual std::string locale() const = 0;
  virtual bool isAvailable() const = 0;
  virtual bool supportsOnDeviceRecognition() const = 0;
  // Starts a request; its results arrive through `handler` on the recognizer's thread.
  virtual std::shared_ptr<RecognitionRequest> start(const RecognitionOptions& options,
                                                    RecognitionHandler handler) = 0;
};

// A recognizer for a locale nobody serves: never available, starts nothing.
class UnavailableRecognizer final : public SpeechRecognizer {
 public:
  explicit UnavailableRecognizer(std::string locale) : locale_(std::move(locale)) {}
  std::string locale() const override { return locale_; }
  bool isAvailable() const override { return false; }
  bool supportsOnDeviceRecognition() const override { return false; }
  std::shared_ptr<RecognitionRequest> start(const RecognitionOptions&,
                                            RecognitionHandler) override {
    return nullptr;
  }

 private:
  std::string locale_;
};

// Makes recognizers by locale identifier ("en-US"). Any text is accepted: an identifier the
// platform does not know gives a recognizer that is not available.
class RecognizerFactory {
 public:
  virtual ~RecognizerFactory() = default;
  virtual std::shared_ptr<SpeechRecognizer> make(const std::string& locale) = 0;
};

}  // namespace pindral
