// PDSource: the live transcription of one audio stream of a meeting ("me" or "them").
//
// It feeds captured buffers to speech recognition, reports partial and final transcript lines as
// meeting events, renews its recognition request every 30 seconds (the retired request's words
// still arrive as one final line), and, when given several candidate locales, first detects the
// spoken language by running one recognizer per candidate on the same audio and keeping the one
// whose final transcription scores best (confidence times duration).
//
// Threads: `write` runs on audio threads, `pause`, `close` and `closeThen` on the main thread,
// result handlers on the recognizers' threads and the 2-second fallbacks on the injected queue.
// All of them take the source's own lock; events leave through emitMeetingEvent while it is held
// (that call only copies and enqueues).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/main_queue.h"
#include "platform/audio.h"
#include "platform/speech.h"

namespace pindral::meeting {

// What a source needs from its surroundings. Null members mean the process-wide ones.
struct SourceEnv {
  Clock* clock = nullptr;
  MainQueue* queue = nullptr;  // runs the 2-second fallbacks
  RecognizerFactory* recognizers = nullptr;
  // The capture engine's paused flag, read without a lock; null reads as "not paused".
  std::shared_ptr<const std::atomic<bool>> paused;
};

// One language candidate of a detection pass.
struct PDCandidate {
  std::string locale;
  std::shared_ptr<SpeechRecognizer> recognizer;
  std::shared_ptr<RecognitionRequest> request;
  std::string text;   // newest non-empty transcription
  double score = 0;   // 0 until final
  bool done = false;  // a final result or an error arrived
};

class PDSource : public std::enable_shared_from_this<PDSource> {
 public:
  static std::shared_ptr<PDSource> create(SourceEnv env, std::string name,
                                          std::vector<std::string> locales);

  // Only create() can make the key, so every source is owned by a shared_ptr.
  class Key {
    friend class PDSource;
    Key() = default;
  };
  PDSource(Key, SourceEnv env, std::string name, std::vector<std::string> locales);

  const std::string& name() const { return name_; }
  std::vector<std::string> locales();
  std::string locale();
  MonoTime soundAt() const { return MonoTime(Duration(soundAt_.load())); }
  void setSoundAt(MonoTime t) { soundAt_.store(t.time_since_epoch().count()); }

  // Accepts one captured buffer; callable on any thread.
  void write(const AudioBuffer& buffer);
  // Ends the current utterance: its text becomes a final line.
  void pause();
  // Settles at once.
  void close();
  // Settles once the last result is in, at the latest 2 seconds later, then runs `block`.
  void closeThen(std::function<void()> block);

 private:
  using Candidates = std::vector<std::shared_ptr<PDCandidate>>;

  MonoTime now() const { return clock_->now(); }
  bool recordingPaused() const { return env_.paused && env_.paused->load(); }

  // Each of these runs with mu_ held.
  void listen();
  void detect();
  void decide(MonoTime now);
  void again(MonoTime now);
  void choose();
  void retire();
  void settleRetiring();
  void endRequest();
  void recognitionUnavailable();
  void finishSpeech();
  void settled();
  void emitLine(const std::string& text, bool final);

  void onResult(std::int64_t number, bool onDevice, const RecognitionResult* result,
                const Error* error);
  void onCandidateResult(std::int64_t pass, const std::shared_ptr<Candidates>& list,
                         const std::shared_ptr<PDCandidate>& candidate, MonoTime passStart,
                         const RecognitionResult* result, const Error* error);

  SourceEnv env_;
  Clock* clock_;
  MainQueue* queue_;
  RecognizerFactory* recognizers_;
  const std::string name_;
  std::atomic<Duration::rep> soundAt_{0};

  std::mutex mu_;
  std::vector<std::string> locales_;
  std::string locale_;
  std::optional<AudioFormat> format_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<RecognitionRequest> request_;
  std::int64_t generation_ = 0;
  MonoTime listening_{};
  std::string partial_;
  bool reportedUnavailable_ = false;
  bool allowServerRecognition_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  std::int64_t retiring_ = 0;
  std::string retiringText_;
  std::function<void()> settle_;
  std::shared_ptr<Candidates> candidates_;
  std::vector<OwnedAudioBuffer> held_;
  std::optional<MonoTime> heardAt_;
  MonoTime decideBy_{};
  MonoTime retryAt_{};
  bool deciding_ = false;
};

}  // namespace pindral::meeting
