// The recognizers dictation uses, made from the same factory (and so the same speech models) as
// the meeting recorder's but never shared with it: a recognizer serves one request at a time, so
// a dictation never waits behind a meeting's audio or mixes with it.
//
// Two things are added to the platform's recognizers:
// - The recognizer of the last available locale is kept between sessions. The page chains one
//   session after another while the user speaks, and a recognizer that loads its model on first
//   use (PocketSphinx: about a second) would otherwise do so at every pause.
// - A recognizer that never gives up on silence is made to: a request that has recognised no
//   words `noSpeechLimit` after it started, or whose final result holds no words, ends with the
//   error kNoSpeechDetected instead, as a system recognizer reports "no speech detected".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/main_queue.h"
#include "platform/speech.h"

namespace pindral::dictation {

inline constexpr Duration kNoSpeechLimit = std::chrono::seconds(5);

class DictationRecognizers final : public RecognizerFactory {
 public:
  // `queue` (null: the process's main queue) runs the no-speech timer, from which the error is
  // delivered.
  DictationRecognizers(RecognizerFactory& platform, MainQueue* queue,
                       Duration noSpeechLimit = kNoSpeechLimit)
      : platform_(platform), queue_(queue), noSpeechLimit_(noSpeechLimit) {}

  std::shared_ptr<SpeechRecognizer> make(const std::string& locale) override;

 private:
  RecognizerFactory& platform_;
  MainQueue* queue_;
  Duration noSpeechLimit_;
  std::mutex mu_;
  std::shared_ptr<SpeechRecognizer> kept_;  // the platform recognizer of the last available locale
};

}  // namespace pindral::dictation
