/*
 * Tests the meeting recording bar: the barTime formatter, and the bar's lifetime, titles, status
 * and clock as driven through App and the meeting entry points on a manual queue and clock. SetUp
 * installs the main queue, a capture engine and fake bar panels. TearDown stops any recording and
 * drains the queue before removing them in reverse order. App calls and button presses only queue
 * work, so each test runs or advances the queue before it reads the fake bar's recorded state.
 */
#include "core/detection/bar.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "platform/fake_audio.h"
#include "platform/fake_speech.h"
#include "tests/detection/fake_panels.h"
#include "tests/meeting/event_recorder.h"

namespace pindral::meeting {
namespace {

using namespace std::chrono_literals;

TEST(BarTimeTest, FormatsWholeSecondsWithUnwrappedHours) {
  EXPECT_EQ(barTime(0s), "00:00:00");
  EXPECT_EQ(barTime(-5s), "00:00:00");
  // 3723 s is 1 h 2 min 3 s; the extra 999 ms is dropped rather than rounded up to 04.
  EXPECT_EQ(barTime(3723s + 999ms), "01:02:03");
  // The hour field widens past two digits instead of wrapping, so 100 hours shows as 100.
  EXPECT_EQ(barTime(100h + 59min + 59s), "100:59:59");
}

class BarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue_);
    engine_ = std::make_shared<CaptureEngine>(
        CaptureEngine::Env{&queue_, &clock_, &audio_, &granted_, &recognizers_});
    setCaptureEngine(engine_);
    setBarPanels(&panels_);
  }
  void TearDown() override {
    // Stopping and draining while the engine and panels are still installed lets the queued stop
    // work find them before they are unset.
    PindralMeetingStop();
    queue_.runUntilIdle();
    setBarPanels(nullptr);
    setCaptureEngine(nullptr);
    setMainQueue(nullptr);
  }
  void startRecording() {
    PindralMeetingStart("");
    queue_.runUntilIdle();
    ASSERT_TRUE(engine_->running());
    std::vector<Event> events = events_.take();  // after a stop, "finished" comes first
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Event("started", "all"));
  }
  void show(const std::string& pause, const std::string& status) {
    app_.ShowMeetingBar(pause, "Resume", "Stop", status);
    queue_.runUntilIdle();
  }
  // Moves time on while the microphone keeps delivering sound, so the watchdog stays calm.
  void record(Duration d) {
    // Each step feeds the microphone and then advances at most one second, so a length of 1500 ms
    // runs as 1 s and then 500 ms.
    for (Duration done{}; done < d; done += 1s) {
      audio_.feedMic();
      queue_.advance(std::min<Duration>(1s, d - done));
    }
  }
  // Returns the most recently built bar, so it requires at least one build to have happened.
  FakeBarPanels::State& bar() { return *panels_.all.back(); }

  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakeAudioCapture audio_;
  GrantedPermissions granted_;
  FakeRecognizers recognizers_;
  std::shared_ptr<CaptureEngine> engine_;
  FakeBarPanels panels_;
  App app_;
  EventRecorder events_;
};

TEST_F(BarTest, ShowsOnlyWhileARecordingRunsAndStatusUpdatesKeepTheTitles) {
  // With no recording running, the request is dropped and no panel is built.
  show("Pause", "");
  EXPECT_TRUE(panels_.all.empty()) << "no recording: the request is dropped";

  startRecording();
  show("Pause", "");
  ASSERT_EQ(panels_.all.size(), 1u);
  EXPECT_TRUE(bar().onScreen);
  EXPECT_EQ(bar().time, "00:00:00");
  EXPECT_EQ(bar().toggleTitle, "Pause");
  EXPECT_EQ(bar().status, "");
  EXPECT_EQ(bar().titles.stop, "Stop");

  show("Pause now", "Public link on");
  EXPECT_EQ(panels_.all.size(), 1u) << "a shown bar is not rebuilt";
  EXPECT_EQ(bar().status, "Public link on");
  EXPECT_EQ(bar().toggleTitle, "Pause") << "new titles are ignored";
  show("Pause now", "");
  EXPECT_EQ(bar().status, "");

  bar().stop();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"bar", "stop"}}));
  EXPECT_TRUE(bar().onScreen) << "the stop button leaves the bar to the recording's end";
  PindralMeetingStop();
  queue_.runUntilIdle();
  EXPECT_FALSE(bar().onScreen);

  startRecording();
  show("Pause now", "");
  ASSERT_EQ(panels_.all.size(), 2u) << "a later request builds the bar afresh";
  EXPECT_EQ(bar().toggleTitle, "Pause now");
}

TEST_F(BarTest, ClockRefreshesEveryHalfSecondAndStandsStillWhilePaused) {
  startRecording();
  show("Pause", "");
  record(10s);
  EXPECT_EQ(bar().time, "00:00:10");

  bar().toggle();  // pause from the bar
  queue_.runUntilIdle();
  EXPECT_TRUE(engine_->paused());
  EXPECT_TRUE(bar().paused);
  EXPECT_EQ(bar().toggleTitle, "Resume");
  queue_.advance(10s);
  EXPECT_EQ(bar().time, "00:00:10") << "the clock stands still while paused";
  EXPECT_EQ(events_.take(), std::vector<Event>({{"paused", "1"}}));

  PindralMeetingPause(0);  // resume through the binding's entry
  queue_.runUntilIdle();
  EXPECT_FALSE(bar().paused);
  EXPECT_EQ(bar().toggleTitle, "Pause");
  EXPECT_EQ(bar().time, "00:00:10") << "continues from the paused value";
  // 10 s before the pause plus 1 h 1 min 53 s less 500 ms is 1:02:02.5, which shows as 01:02:02
  // until the last half second completes 01:02:03.
  record(1h + 1min + 53s - 500ms);
  EXPECT_EQ(bar().time, "01:02:02");
  record(500ms);
  EXPECT_EQ(bar().time, "01:02:03") << "1 h 2 min 3 s recorded, the 10-second pause excluded";
}

TEST_F(BarTest, ResumeRefusedByTheMicrophoneKeepsThePausedLook) {
  startRecording();
  show("Pause", "");
  // The argument 1 pauses; the test above passes 0 to resume.
  PindralMeetingPause(1);
  queue_.runUntilIdle();
  // With the microphone failing, the resume from the bar is refused, so the bar must keep its
  // paused flag and the Resume title.
  audio_.micWorks = false;
  bar().toggle();
  queue_.runUntilIdle();
  EXPECT_TRUE(bar().paused);
  EXPECT_EQ(bar().toggleTitle, "Resume");
}

}  // namespace
}  // namespace pindral::meeting
