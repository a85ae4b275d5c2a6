/*
 * Tests the meeting capture engine through the PindralMeeting entry points, with time and queued
 * work driven by hand through ManualClock and ManualQueue and results seen through an
 * EventRecorder. The fixture builds a CaptureEngine over FakeAudioCapture, GrantedPermissions and
 * FakeRecognizers and installs it with setCaptureEngine. Entry calls only queue work, so tests
 * call run() or queue_.advance() before checking state. Cases cover which streams start given the
 * declared usage texts and system audio, permission answers that come late or on other threads,
 * pausing and paused time, microphone restarts by the watchdog and on configuration changes,
 * per-stream silence reports, and how a stop finishes once both sources settle.
 */
#include "core/meeting/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/manual_queue.h"
#include "core/meeting/meeting.h"
#include "platform/fake_audio.h"
#include "platform/fake_speech.h"
#include "tests/meeting/event_recorder.h"

namespace pindral::meeting {
namespace {

using namespace std::chrono_literals;

// Permission answers come when the test gives them, as from a system dialog.
class HeldPermissions final : public Permissions {
 public:
  // Each answer callback is kept in request order, so mic[i] answers the i-th microphone request
  // whenever the test chooses.
  void requestMicrophone(std::function<void(bool)> answer) override {
    mic.push_back(std::move(answer));
  }
  void requestSpeechRecognition(std::function<void(bool)> answer) override {
    speech.push_back(std::move(answer));
  }
  std::vector<std::function<void(bool)>> mic, speech;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only en-US gets a recognizer, so other languages fall back to it in the tests below.
    recognizers_.set("en-US", {});
    engine_ = std::make_shared<CaptureEngine>(
        CaptureEngine::Env{&queue_, &clock_, &audio_, &granted_, &recognizers_});
    setCaptureEngine(engine_);
    // Usage descriptions are process-wide and several tests change them, so they are saved here
    // and restored in TearDown.
    oldUsage_ = usageDescriptions();
  }
  void TearDown() override {
    setUsageDescriptions(oldUsage_);
    // Uninstalls the engine so it does not outlive the fixture.
    setCaptureEngine(nullptr);
  }
  void run() { queue_.runUntilIdle(); }
  void startRecording(const char* language = "en-US") {
    PindralMeetingStart(language);
    run();
  }

  // clock_ must come before queue_, which is built from it, because members are initialised in
  // declaration order.
  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakeAudioCapture audio_;
  GrantedPermissions granted_;
  FakeRecognizers recognizers_;
  std::shared_ptr<CaptureEngine> engine_;
  UsageDescriptions oldUsage_;
  // Declared last, so it is destroyed first and stops listening while the engine still exists.
  EventRecorder events_;
};

TEST_F(CaptureTest, StartRecordsBothStreamsWithTheLanguageFirstAmongTheCandidates) {
  PindralMeetingStart("fr-FR");
  EXPECT_TRUE(events_.take().empty());  // the entry only queues the work
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"started", "all"}}));
  ASSERT_TRUE(engine_->running());
  // The requested language leads the candidate list, followed by the rest in a fixed order.
  EXPECT_EQ(engine_->meSource()->locales(),
            std::vector<std::string>({"fr-FR", "en-US", "ko-KR", "ja-JP", "es-ES", "de-DE"}));
  EXPECT_EQ(engine_->themSource()->name(), "them");
  EXPECT_TRUE(audio_.feedMic());
  EXPECT_TRUE(audio_.feedSystem());
  // Only en-US is available here, so both sources transcribe in it without a pass.
  ASSERT_EQ(recognizers_.count(), 2u);
  EXPECT_EQ(recognizers_.requests()[0]->locale, "en-US");
}

TEST_F(CaptureTest, WhatStartsDependsOnTheDeclaredUsesAndTheSystemAudio) {
  struct Case {
    const char* name;
    UsageDescriptions usage;
    const char* language;
    bool systemWorks;
    std::vector<Event> events;
    bool transcribes;
  } cases[] = {
      {"everything", {"m", "s", "a"}, "en-US", true, {{"started", "all"}}, true},
      {"no language", {"m", "s", "a"}, "", true, {{"started", "all"}}, false},
      {"no capture text", {"m", "s", ""}, "en-US", true, {{"started", "microphone"}}, true},
      {"no monitor", {"m", "s", "a"}, "en-US", false, {{"started", "microphone"}}, true},
      {"no mic text", {"", "s", "a"}, "en-US", true, {{"error", "unavailable"}}, false},
      {"no speech text", {"m", "", "a"}, "en-US", true, {{"error", "unavailable"}}, false},
      {"no speech text, no language", {"m", "", "a"}, "", true, {{"started", "all"}}, false},
  };
  // Each row sets the usage texts and system audio, starts, feeds the microphone, then checks the
  // event, whether a recognizer was requested and whether system audio runs; endCapture(false)
  // resets the engine for the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUsageDescriptions(c.usage);
    audio_.systemWorks = c.systemWorks;
    // Counting before the start means the check sees only recognizers created by this row.
    std::size_t before = recognizers_.count();
    startRecording(c.language);
    audio_.feedMic();
    EXPECT_EQ(events_.take(), c.events);
    EXPECT_EQ(recognizers_.count() > before, c.transcribes);
    EXPECT_EQ(audio_.systemRunning(), c.events[0].second == "all");
    engine_->endCapture(false);
    EXPECT_FALSE(audio_.micRunning());
    EXPECT_FALSE(audio_.systemRunning());
  }
  EXPECT_TRUE(events_.take().empty());  // ending without finish reports nothing
}

TEST_F(CaptureTest, RefusedPermissionsAndAStopWhileAsking) {
  HeldPermissions held;
  auto engine = std::make_shared<CaptureEngine>(
      CaptureEngine::Env{&queue_, &clock_, &audio_, &held, &recognizers_});
  setCaptureEngine(engine);

  startRecording("en-US");
  // The denial arrives on another thread; run() then delivers the resulting error.
  std::thread([&] { held.mic[0](false); }).join();  // answers come on other threads
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"error", "microphone-denied"}}));

  startRecording("en-US");
  // Speech recognition is asked only after the microphone is granted, so exactly one speech
  // request exists now.
  held.mic[1](true);
  ASSERT_EQ(held.speech.size(), 1u);
  held.speech[0](false);
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"error", "speech-denied"}}));

  // A stop while the dialog is open finishes at once; the late answer is ignored.
  startRecording("en-US");
  PindralMeetingStop();
  run();
  // These answers belong to the third start; coming after the stop, they must start nothing.
  held.mic[2](true);
  held.speech[1](true);
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"finished", ""}}));
  EXPECT_FALSE(engine->running());

  // A second start makes the first start's answers stale.
  startRecording("en-US");
  // The empty-language start is the one that takes effect, which is why its me source has no
  // locales; mic[3] and speech[2] answer the stale first start and produce only one started event.
  startRecording("");
  held.mic[4](true);
  run();
  held.mic[3](true);
  held.speech[2](true);
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"started", "all"}}));
  EXPECT_TRUE(engine->meSource()->locales().empty());
  engine->endCapture(false);
}

TEST_F(CaptureTest, StartingAgainEndsTheRunningRecordingWithoutFinished) {
  // Starting while running replaces the me source and reports a second started with no finished
  // between them.
  startRecording();
  auto firstMe = engine_->meSource();
  startRecording();
  EXPECT_NE(engine_->meSource(), firstMe);
  EXPECT_EQ(events_.take(), std::vector<Event>({{"started", "all"}, {"started", "all"}}));
}

TEST_F(CaptureTest, NoMicrophoneEndsTheCapture) {
  // With the microphone failing to start, the capture ends with an error and neither system audio
  // nor the observer is left running.
  audio_.micWorks = false;
  startRecording();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"error", "no-microphone"}}));
  EXPECT_FALSE(engine_->running());
  EXPECT_FALSE(audio_.systemRunning());
  EXPECT_FALSE(audio_.observing());
}

// elapsed counts recorded time only: 5s before the pause, the 10s pause goes into totalPaused, and
// 1s after the resume makes 6s.
TEST_F(CaptureTest, PausingTwiceReportsOnceAndATenSecondPauseIsNotRecordedTime) {
  PindralMeetingPause(1);  // idle: nothing
  run();
  startRecording();
  clock_.advance(5s);
  PindralMeetingPause(1);
  PindralMeetingPause(7);  // any non-zero value pauses
  run();
  EXPECT_TRUE(engine_->paused());
  EXPECT_TRUE(audio_.feedMic());  // the device keeps running; the source drops the audio
  clock_.advance(10s);
  EXPECT_EQ(engine_->elapsed(), 5s);
  // Repeated resumes, like the repeated pauses above, report a single paused event.
  PindralMeetingPause(0);
  PindralMeetingPause(0);
  run();
  EXPECT_EQ(engine_->totalPaused(), 10s);
  clock_.advance(1s);
  EXPECT_EQ(engine_->elapsed(), 6s);
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"started", "all"}, {"paused", "1"}, {"paused", "0"}}));
}

TEST_F(CaptureTest, AResumeThatCannotRestartTheMicrophoneStaysPaused) {
  startRecording();
  engine_->setPaused(true);
  audio_.micWorks = false;
  // The resume cannot restart the microphone, so the engine stays paused and reports interrupted
  // instead of paused 0.
  engine_->setPaused(false);
  EXPECT_TRUE(engine_->paused());
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"started", "all"}, {"paused", "1"}, {"interrupted", ""}}));
}

TEST_F(CaptureTest, WatchdogRestartsASilentMicrophoneThenInterrupts) {
  startRecording();
  // Baseline taken after the start so only watchdog restarts are counted.
  int starts = audio_.micStarts;
  for (int i = 0; i < 10; ++i) {  // sound keeps coming: nothing happens
    audio_.feedMic();
    queue_.advance(1s);
  }
  EXPECT_EQ(audio_.micStarts, starts);
  // Last sound at t; ticks at t+1, t+2, t+3 leave it alone, t+4 restarts.
  audio_.feedMic();
  queue_.advance(3s);
  EXPECT_EQ(audio_.micStarts, starts);
  queue_.advance(1s);
  EXPECT_EQ(audio_.micStarts, starts + 1);
  // Nothing after the restart: the first tick more than 3 seconds later interrupts.
  queue_.advance(3s);
  EXPECT_FALSE(engine_->paused());
  queue_.advance(1s);
  // A failed second silence check pauses the engine and reports paused then interrupted.
  EXPECT_TRUE(engine_->paused());
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"started", "all"}, {"paused", "1"}, {"interrupted", ""}}));
  // While paused the watchdog does nothing.
  queue_.advance(10s);
  EXPECT_EQ(audio_.micStarts, starts + 1);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(CaptureTest, WatchdogRestartThatSucceedsAndHearsSoundGoesOn) {
  startRecording();
  // Four silent seconds may already cause a restart, so starts is read after them.
  queue_.advance(4s);
  int starts = audio_.micStarts;
  audio_.feedMic();
  queue_.advance(3s);
  audio_.feedMic();
  queue_.advance(3s);
  EXPECT_FALSE(engine_->paused());
  EXPECT_EQ(audio_.micStarts, starts);
  audio_.micWorks = false;
  // Last sound was 3s earlier, so 2s more passes the limit; the restart fails and the engine
  // pauses.
  queue_.advance(2s);  // silent again, and the restart fails
  EXPECT_TRUE(engine_->paused());
}

TEST_F(CaptureTest, ConfigurationChangesRestartTheMicrophoneExceptWhilePaused) {
  startRecording();
  int starts = audio_.micStarts;
  audio_.changeConfiguration();
  run();
  EXPECT_EQ(audio_.micStarts, starts + 1);
  EXPECT_TRUE(audio_.feedMic());
  // While paused a configuration change does not restart the microphone, so the count stays at
  // starts + 1.
  engine_->setPaused(true);
  audio_.changeConfiguration();
  run();
  EXPECT_EQ(audio_.micStarts, starts + 1);
  engine_->setPaused(false);
  audio_.micWorks = false;
  // After the resume a change whose restart fails pauses again and reports interrupted.
  audio_.changeConfiguration();
  run();
  EXPECT_TRUE(engine_->paused());
  EXPECT_EQ(events_.take(), std::vector<Event>({{"started", "all"},
                                                {"paused", "1"},
                                                {"paused", "0"},
                                                {"paused", "1"},
                                                {"interrupted", ""}}));
}

// "health" events, in order, since the last take.
std::vector<std::string> healthOf(const std::vector<Event>& events) {
  // Keeps only health values, so the text events that the fed audio produces do not disturb the
  // comparison.
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.first == "health") out.push_back(e.second);
  }
  return out;
}

TEST_F(CaptureTest, AStreamSilentForTwentySecondsWhileTheOtherSpeaksIsReportedUntilItRecovers) {
  startRecording();
  // One second of audio per stream and tick: the level of each is what the test says.
  auto second = [&](float me, float them) {
    audio_.feedMic(4096, me);
    audio_.feedSystem(4096, them);
    queue_.advance(1s);
  };
  // 19 seconds of microphone silence while them speaks stays under the limit; the 20th reports
  // me:silent.
  for (int i = 0; i < 19; ++i) second(0.0f, 0.5f);
  EXPECT_TRUE(healthOf(events_.take()).empty());
  second(0.0f, 0.5f);  // 20 seconds of nothing on the microphone
  EXPECT_EQ(healthOf(events_.take()), std::vector<std::string>{"me:silent"});
  for (int i = 0; i < 5; ++i) second(0.0f, 0.5f);
  EXPECT_TRUE(healthOf(events_.take()).empty()) << "reported once";
  second(0.00005f, 0.5f);  // below a live microphone's own noise: still nothing
  EXPECT_TRUE(healthOf(events_.take()).empty());
  second(0.0002f, 0.0f);  // a quiet room, but a working microphone
  EXPECT_EQ(healthOf(events_.take()), std::vector<std::string>{"me:ok"});

  // Both silent: nobody is talking, nothing to report. Then "them" goes quiet while "me" speaks.
  for (int i = 0; i < 25; ++i) second(0.0002f, 0.0f);
  EXPECT_TRUE(healthOf(events_.take()).empty());
  for (int i = 0; i < 20; ++i) second(0.3f, 0.0f);
  EXPECT_EQ(healthOf(events_.take()), std::vector<std::string>{"them:silent"});

  // A pause does not count, and a resume starts the count again.
  second(0.3f, 0.4f);
  EXPECT_EQ(healthOf(events_.take()), std::vector<std::string>{"them:ok"});
  engine_->setPaused(true);
  // Thirty paused seconds do not count, and after the resume it again takes 20 silent seconds to
  // report.
  for (int i = 0; i < 30; ++i) second(0.0f, 0.4f);
  engine_->setPaused(false);
  for (int i = 0; i < 19; ++i) second(0.0f, 0.4f);
  EXPECT_TRUE(healthOf(events_.take()).empty());
  second(0.0f, 0.4f);
  EXPECT_EQ(healthOf(events_.take()), std::vector<std::string>{"me:silent"});
}

TEST_F(CaptureTest, StopFinishesAfterBothSourcesHaveSettled) {
  startRecording();
  audio_.feedMic();
  audio_.feedSystem();
  auto requests = recognizers_.requests();
  ASSERT_EQ(requests.size(), 2u);
  requests[0]->partial("me talking");
  requests[1]->partial("them talking");
  PindralMeetingStop();
  run();
  EXPECT_FALSE(engine_->running());
  EXPECT_FALSE(audio_.micRunning());
  EXPECT_FALSE(audio_.systemRunning());
  // them finalises after the stop; text values are stream, 0 for partial or 1 for final, and the
  // text, joined by tabs.
  requests[1]->final("them talking done");
  EXPECT_EQ(events_.take(), std::vector<Event>({{"started", "all"},
                                                {"text", "me\t0\tme talking"},
                                                {"text", "them\t0\tthem talking"},
                                                {"text", "them\t1\tthem talking done"}}));
  queue_.advance(2s);  // "me" never finalises: it settles by its fallback
  EXPECT_EQ(events_.take(), std::vector<Event>({{"text", "me\t1\tme talking"}, {"finished", ""}}));
  PindralMeetingStop();  // idle
  run();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"finished", ""}}));
}

// With no engine installed, start reports unavailable, pause does nothing and stop still reports
// finished.
TEST(CaptureEntries, WithoutAnEngineStartFailsAndStopFinishes) {
  EventRecorder events;
  setCaptureEngine(nullptr);
  PindralMeetingStart("en-US");
  PindralMeetingPause(1);
  PindralMeetingStop();
  EXPECT_EQ(events.take(), std::vector<Event>({{"error", "unavailable"}, {"finished", ""}}));
}

}  // namespace
}  // namespace pindral::meeting
