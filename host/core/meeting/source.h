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
#include <deque>
#include <functional>
#include <limits>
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
  // Arrival of the latest buffer, paused or not, whose level reached kSignalLevel (anything but
  // a dead or muted device), or kSpeechLevel (someone speaking); nullopt before the first. Read
  // by the capture engine's health check.
  std::optional<MonoTime> signalAt() const { return timeOf(signalAt_); }
  std::optional<MonoTime> speechAt() const { return timeOf(speechAt_); }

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
  static std::optional<MonoTime> timeOf(const std::atomic<Duration::rep>& t) {
    Duration::rep v = t.load();
    if (v == kNever) return std::nullopt;
    return MonoTime(Duration(v));
  }
  static constexpr Duration::rep kNever = std::numeric_limits<Duration::rep>::min();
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
  // Hands one buffer to the running request or detection pass (never to the gap).
  void take(const AudioBuffer& buffer, MonoTime now);
  void appendToRequest(const AudioBuffer& buffer);
  void flushGap(MonoTime now);
  void replayRetiredTail(std::size_t heardFrames);
  bool transcribing() const { return !locale_.empty() || !locales_.empty(); }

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
  std::atomic<Duration::rep> signalAt_{kNever};
  std::atomic<Duration::rep> speechAt_{kNever};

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

  // No captured sample is lost between requests. `sent_` keeps copies of the audio given to the
  // current request that the recognizer may not have taken in yet (it starts at frame
  // `sentFrom_` of the request, which was given `sentFrames_` frames in all); a request that
  // ends by itself before taking in everything leaves the rest to the next request. `gap_`
  // keeps the audio that arrives while no request or pass runs (after a final line, during a
  // retry) for the next one. `retiringSent_` is `sent_` of the request being retired.
  std::deque<OwnedAudioBuffer> sent_;
  std::size_t sentFrom_ = 0;
  std::size_t sentFrames_ = 0;
  std::deque<OwnedAudioBuffer> retiringSent_;
  std::size_t retiringSentFrom_ = 0;
  std::deque<OwnedAudioBuffer> gap_;
};

// Root-mean-square levels of a buffer (full scale is 1). A live microphone's own noise in a quiet
// room stays above kSignalLevel (-80 dBFS); only a dead, muted or unplugged device, or an output
// that plays nothing, stays below. Speech reaches kSpeechLevel (-50 dBFS).
inline constexpr double kSignalLevel = 0.0001;
inline constexpr double kSpeechLevel = 0.003;
double rmsLevel(const AudioBuffer& buffer);

}  // namespace pindral::meeting
