/*
 * Tests DictationEngine on its own, with its text and end callbacks appending to vectors so every
 * report and end reason can be compared in order. Permissions come from a double that either
 * answers at once or keeps the answer callbacks for the test to call, which lets tests order the
 * speech and microphone answers, answer late, or interleave answers with new starts and stops. A
 * manual queue and clock make each asynchronous step run only on runUntilIdle or advance,
 * including the no-speech timeout. Cases cover permission order, unavailable locales and usage
 * texts, unusable audio input, recognition errors, superseding starts, stops, interruptions and
 * reuse of a recognizer across sessions.
 */
#include "core/dictation/engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/manual_queue.h"
#include "core/dictation/recognizers.h"
#include "platform/fake_audio_input.h"
#include "platform/fake_speech.h"

namespace pindral::dictation {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Answers come when the test gives them, as from a system dialog; or at once when `autoGrant`.
class HeldPermissions final : public meeting::Permissions {
 public:
  // Records the request, then either answers true before returning or keeps the answer in request
  // order for the test to call later.
  void requestMicrophone(std::function<void(bool)> answer) override {
    asked.push_back("microphone");
    if (autoGrant) return answer(true);
    mic.push_back(std::move(answer));
  }
  void requestSpeechRecognition(std::function<void(bool)> answer) override {
    asked.push_back("speech");
    if (autoGrant) return answer(true);
    speech.push_back(std::move(answer));
  }
  // Grants at once by default; tests set it false to hold answers in mic and speech.
  bool autoGrant = true;
  Strings asked;
  std::vector<std::function<void(bool)>> mic, speech;
};

class DictationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // de-DE gets different options; the on-device test shows that it then does not require
    // on-device recognition.
    platform_.set("en-US", {});
    platform_.set("de-DE", {true, false});
    // The usage descriptions are global, so they are saved here and restored in TearDown after
    // cases that clear one.
    oldUsage_ = meeting::usageDescriptions();
    engine_ = std::make_unique<DictationEngine>(
        DictationEngine::Env{&queue_, &inputs_, &permissions_, &recognizers_,
                             [this](const std::string& t) { texts_.push_back(t); },
                             [this](const std::string& r) { ends_.push_back(r); }});
  }
  void TearDown() override { meeting::setUsageDescriptions(oldUsage_); }

  // Requests a start and drains the queue: with autoGrant the session is listening on return, with
  // held answers it waits at the permission request.
  void start(const std::string& locale = "en-US") {
    engine_->requestStart(locale);
    queue_.runUntilIdle();
  }
  void run() { queue_.runUntilIdle(); }
  // Nothing of a session is left: no input, recognizer or request.
  void expectIdle() {
    EXPECT_FALSE(engine_->busy());
    EXPECT_EQ(inputs_.running(), 0);
    EXPECT_FALSE(inputs_.feed());
  }

  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakeAudioInputs inputs_;
  HeldPermissions permissions_;
  FakeRecognizers platform_;
  DictationRecognizers recognizers_{platform_, &queue_};
  std::unique_ptr<DictationEngine> engine_;
  meeting::UsageDescriptions oldUsage_;
  Strings texts_, ends_;
};

TEST_F(DictationEngineTest, ListensAndReportsTheWholeTextSoFarUntilTheFinalResult) {
  start();
  ASSERT_EQ(platform_.count(), 1u);
  auto request = platform_.last();
  EXPECT_TRUE(request->options.reportPartialResults);
  EXPECT_TRUE(request->options.requiresOnDeviceRecognition);
  // The audio tap is installed with kTapFrames frames, and one fed buffer reaches the request.
  EXPECT_EQ(inputs_.tapFrames(), kTapFrames);
  ASSERT_TRUE(inputs_.feed());
  EXPECT_EQ(request->buffers(), 1);

  request->partial("the");
  request->partial("the quick");
  run();
  // Each report is the whole text, replacing the one before.
  EXPECT_EQ(texts_, Strings({"the", "the quick"}));
  EXPECT_TRUE(ends_.empty());
  request->final("the quick fox");
  run();
  EXPECT_EQ(texts_, Strings({"the", "the quick", "the quick fox"}));
  // An empty end reason marks a normal finish; the request is cancelled as part of ending.
  EXPECT_EQ(ends_, Strings({""}));
  expectIdle();
  EXPECT_TRUE(request->cancelled());
  // A late result of the ended session goes nowhere.
  request->partial("late");
  run();
  EXPECT_EQ(texts_.size(), 3u);
}

TEST_F(DictationEngineTest, OnDeviceOnlyWhereTheRecognizerSupportsIt) {
  start("de-DE");
  ASSERT_NE(platform_.last(), nullptr);
  EXPECT_FALSE(platform_.last()->options.requiresOnDeviceRecognition);
}

TEST_F(DictationEngineTest, AsksSpeechRecognitionFirstThenTheMicrophone) {
  struct Case {
    bool speech;
    bool mic;
    Strings asked;
    Strings ends;
    bool listens;
  };
  const Case cases[] = {
      {false, true, {"speech"}, {"speech-denied"}, false},
      {true, false, {"speech", "microphone"}, {"microphone-denied"}, false},
      {true, true, {"speech", "microphone"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speech << c.mic);
    // A fresh double per case, so index 0 of speech and mic is always this case's request.
    permissions_ = HeldPermissions();
    permissions_.autoGrant = false;
    ends_.clear();
    std::size_t before = platform_.count();
    start();
    ASSERT_EQ(permissions_.speech.size(), 1u);
    EXPECT_TRUE(permissions_.mic.empty());  // not before speech recognition is settled
    permissions_.speech[0](c.speech);
    // The microphone is asked only after speech recognition is granted, so this answer is given
    // only then.
    if (!permissions_.mic.empty()) permissions_.mic[0](c.mic);
    run();
    EXPECT_EQ(permissions_.asked, c.asked);
    EXPECT_EQ(ends_, c.ends);
    EXPECT_EQ(platform_.count() > before, c.listens);
    // Stopping and draining leaves the engine idle for the next case; the granted case would
    // otherwise still be listening.
    engine_->requestStop();
    run();
  }
}

TEST_F(DictationEngineTest, UnavailableForBadLocalesMissingUsesAndUnservedLocales) {
  struct Case {
    const char* name;
    std::string locale;
    meeting::UsageDescriptions usage;
    bool asks;
  };
  meeting::UsageDescriptions full = oldUsage_;
  meeting::UsageDescriptions noMic = full, noSpeech = full;
  noMic.microphone.clear();
  noSpeech.speechRecognition.clear();
  // The first four cases fail before any permission is asked; the last three get as far as asking
  // and fail at the recognizer.
  const Case cases[] = {
      {"locale not UTF-8", std::string("en-\xC3\x28US"), full, false},
      {"overlong encoding", std::string("\xC0\xAF"), full, false},
      {"no microphone usage text", "en-US", noMic, false},
      {"no speech usage text", "en-US", noSpeech, false},
      {"no recognizer for the locale", "fr-FR", full, true},
      {"unknown locale", "xx-\xE2\x82\xAC", full, true},
      {"oversized locale", std::string(1 << 20, 'e'), full, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meeting::setUsageDescriptions(c.usage);
    permissions_.asked.clear();
    ends_.clear();
    std::size_t before = platform_.count();
    start(c.locale);
    EXPECT_EQ(ends_, Strings({"unavailable"}));
    EXPECT_EQ(!permissions_.asked.empty(), c.asks);
    // No recognizer request is made in any case, and expectIdle confirms nothing is left running.
    EXPECT_EQ(platform_.count(), before);
    expectIdle();
  }
}

TEST_F(DictationEngineTest, NoMicrophoneWhenTheInputCannotBeUsed) {
  struct Case {
    const char* name;
    AudioFormat format;
    bool tap;
    bool starts;
  };
  // Each case breaks the input in one way; all end with no-microphone after the recognizer request
  // was made, and that request is cancelled.
  const Case cases[] = {
      {"no sample rate", {0, 1}, true, true},
      {"no channels", {48000, 0}, true, true},
      {"tap refused", {48000, 1}, false, true},
      {"input does not start", {48000, 2}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputs_.setFormat(c.format);
    inputs_.setTapWorks(c.tap);
    inputs_.setStartWorks(c.starts);
    ends_.clear();
    start();
    EXPECT_EQ(ends_, Strings({"no-microphone"}));
    ASSERT_NE(platform_.last(), nullptr);
    EXPECT_TRUE(platform_.last()->cancelled());
    expectIdle();
  }
}

TEST_F(DictationEngineTest, RecognitionErrorsEndWithTheirReasons) {
  // Any error but "no speech detected" is a failure; the text reported before it stays reported.
  start();
  platform_.last()->partial("hello");
  platform_.last()->fail();
  run();
  EXPECT_EQ(texts_, Strings({"hello"}));
  EXPECT_EQ(ends_, Strings({"failed"}));
  expectIdle();

  // Nothing recognised within the limit: the session ends with "silence", at the limit exactly.
  start();
  ASSERT_TRUE(inputs_.feed());
  // With the clock unmoved since the start, one nanosecond short of kNoSpeechLimit ends nothing;
  // the last nanosecond ends the session with silence.
  queue_.advance(kNoSpeechLimit - 1ns);
  EXPECT_EQ(ends_, Strings({"failed"}));
  queue_.advance(1ns);
  EXPECT_EQ(ends_, Strings({"failed", "silence"}));
  EXPECT_TRUE(platform_.last()->cancelled());
  expectIdle();
}

// Three starts: the first is superseded while waiting on permissions, the second while listening;
// neither reports an end.
TEST_F(DictationEngineTest, ASecondStartEndsTheFirstSilently) {
  permissions_.autoGrant = false;
  start();
  start();
  ASSERT_EQ(permissions_.speech.size(), 2u);
  // The first session's late answers start nothing.
  permissions_.speech[0](true);
  // The stale session's speech grant still leads to one microphone request, yet after both answers
  // no recognizer or input is made.
  ASSERT_EQ(permissions_.mic.size(), 1u);
  permissions_.mic[0](true);
  run();
  EXPECT_EQ(platform_.count(), 0u);
  EXPECT_EQ(inputs_.made(), 0);
  permissions_.speech[1](true);
  permissions_.mic[1](true);
  run();
  ASSERT_EQ(platform_.count(), 1u);
  auto first = platform_.last();

  // A start while listening: the running session ends without a report.
  start();
  permissions_.speech[2](true);
  permissions_.mic[2](true);
  run();
  // The stale request's final result is dropped and only the new partial is reported.
  EXPECT_TRUE(first->cancelled());
  first->final("stale");
  platform_.last()->partial("fresh");
  run();
  EXPECT_EQ(texts_, Strings({"fresh"}));
  EXPECT_TRUE(ends_.empty());
  // Only the newest session's input is running.
  EXPECT_EQ(inputs_.running(), 1);
}

// A stop while permissions are pending makes later grants start nothing; a stop while listening
// cancels the request and suppresses its late final result and the silence timeout.
TEST_F(DictationEngineTest, AStopReportsNothingEvenWhenPermissionsAreGrantedLater) {
  permissions_.autoGrant = false;
  start();
  engine_->requestStop();
  run();
  permissions_.speech[0](true);
  permissions_.mic[0](true);
  run();
  EXPECT_EQ(platform_.count(), 0u);
  EXPECT_EQ(inputs_.made(), 0);
  EXPECT_TRUE(texts_.empty());
  EXPECT_TRUE(ends_.empty());

  permissions_.autoGrant = true;
  start();
  auto request = platform_.last();
  request->partial("half");
  engine_->requestStop();
  run();
  EXPECT_TRUE(request->cancelled());
  request->final("half done");
  queue_.advance(kNoSpeechLimit);
  EXPECT_TRUE(ends_.empty());
  expectIdle();
}

// An interruption ends the request's audio but not the session; the final result then arrives and
// the session ends normally with an empty reason.
TEST_F(DictationEngineTest, AnInterruptedMicrophoneEndsTheAudioAndTheSessionWithItsResult) {
  start();
  auto request = platform_.last();
  request->partial("one two");
  inputs_.interrupt();
  run();
  EXPECT_TRUE(request->ended());
  EXPECT_TRUE(ends_.empty());
  request->final("one two three");
  run();
  EXPECT_EQ(texts_, Strings({"one two", "one two three"}));
  EXPECT_EQ(ends_, Strings({""}));
}

// An empty partial is not reported, and an empty final result ends the session as silence.
TEST_F(DictationEngineTest, AFinalResultWithoutWordsIsSilenceAndEmptyPartialsStayQuiet) {
  start();
  platform_.last()->partial("");
  platform_.last()->final("");
  run();
  EXPECT_TRUE(texts_.empty());
  EXPECT_EQ(ends_, Strings({"silence"}));
}

// made counts recognizers built and count counts requests: en-US is built once and reused, fr-FR
// is built and discarded, so the last en-US start reuses the first recognizer, giving 2 built and
// 3 requests.
TEST_F(DictationEngineTest, TheRecognizerStaysWarmAcrossSessionsOfAnAvailableLocale) {
  start();
  engine_->requestStop();
  start();
  EXPECT_EQ(platform_.made(), 1);
  start("fr-FR");  // unavailable: made, not kept
  EXPECT_EQ(ends_, Strings({"unavailable"}));
  start();
  EXPECT_EQ(platform_.made(), 2);
  EXPECT_EQ(platform_.count(), 3u);
}

}  // namespace
}  // namespace pindral::dictation
