// The native dictation engine: one voice-typing session at a time. A start settles the
// permissions (speech recognition first, then the microphone), makes a recognizer for the
// locale, starts a streaming request with partial results, opens the microphone with a tap of
// 1,024 frames that feeds the request, and reports every result's whole text so far; the
// session ends with exactly one reason (see kEnd* below) or silently through a stop or a newer
// start.
//
// Threads: all session state lives on the injected main queue; the native entries only post
// there. Permission answers and recognition results may arrive on any thread and hop to the main
// queue before they touch anything. The tap runs on the input's audio thread and only appends to
// the request. Every asynchronous step carries the generation taken at its start and does
// nothing once the generation has moved on, so a late answer never touches a newer session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/main_queue.h"
#include "core/meeting/capture.h"
#include "platform/audio_input.h"
#include "platform/speech.h"

namespace pindral::dictation {

// The reasons a session ends with, exactly as the page receives them.
inline constexpr const char* kEndFinished = "";  // final result without an error
inline constexpr const char* kEndSilence = "silence";
inline constexpr const char* kEndFailed = "failed";
inline constexpr const char* kEndUnavailable = "unavailable";
inline constexpr const char* kEndSpeechDenied = "speech-denied";
inline constexpr const char* kEndMicrophoneDenied = "microphone-denied";
inline constexpr const char* kEndNoMicrophone = "no-microphone";

// Frames per buffer of the microphone tap.
inline constexpr std::size_t kTapFrames = 1024;

// The text of the recognition error that means no speech was detected; it ends a session with
// "silence", every other error with "failed".
inline constexpr const char* kNoSpeechDetected = "No speech detected";

// True when `text` is well-formed UTF-8.
bool isUtf8(const std::string& text);

class DictationEngine {
 public:
  using Report = std::function<void(const std::string&)>;
  struct Env {
    MainQueue* queue = nullptr;  // null: the process's main queue
    AudioInputFactory* inputs = nullptr;
    meeting::Permissions* permissions = nullptr;
    RecognizerFactory* recognizers = nullptr;
    // Where text and end reports go; null: pindralDictationText and pindralDictationEnd.
    Report onText;
    Report onEnd;
  };
  explicit DictationEngine(Env env);
  ~DictationEngine();
  DictationEngine(const DictationEngine&) = delete;
  DictationEngine& operator=(const DictationEngine&) = delete;

  // The work of the native entries; callable on any thread, each posts to the main queue.
  void requestStart(std::string locale);
  void requestStop();

  // --- Main queue only. ---
  void start(const std::string& locale);
  void teardown();
  std::uint64_t generation() const { return generation_; }
  // True while a microphone input, recognizer, request or the session's tap exist.
  bool busy() const { return input_ != nullptr || recognizer_ != nullptr || request_ != nullptr; }

 private:
  void endWith(std::uint64_t generation, const std::string& reason);
  void listen(std::uint64_t generation, const std::string& locale);
  void result(std::uint64_t generation, bool hasText, const std::string& text, bool final,
              const std::string& reason);
  void reportText(const std::string& text);
  void reportEnd(const std::string& reason);
  // Posts `step` to the main queue, to run only while this engine exists.
  void post(std::function<void(DictationEngine&)> step);

  MainQueue& queue() const { return env_.queue != nullptr ? *env_.queue : mainQueue(); }

  Env env_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<AudioInput> input_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<RecognitionRequest> request_;
  // Guards callbacks from other threads against an engine that is gone.
  std::shared_ptr<DictationEngine*> alive_ = std::make_shared<DictationEngine*>(this);
};

// The process's engine, used by the native entries; null until the platform installs one.
std::shared_ptr<DictationEngine> dictationEngine();
void setDictationEngine(std::shared_ptr<DictationEngine> engine);

}  // namespace pindral::dictation
