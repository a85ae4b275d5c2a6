#include "core/detection/poll.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "platform/fake_shell.h"

namespace pindral::detection {
namespace {

using namespace std::chrono_literals;

class PollTest : public ::testing::Test {
 protected:
  PollTest()
      : poll_(
            queue_,
            [this] {
              ++scans_;
              return meeting::MicUsersResult{users_, ok_};
            },
            [this](const std::string& joined) { emitted_.push_back(joined); }) {}

  ManualClock clock_;
  ManualQueue queue_{clock_};
  std::vector<std::string> users_;
  bool ok_ = true;
  int scans_ = 0;
  std::vector<std::string> emitted_;
  MicrophonePoll poll_;
};

TEST_F(PollTest, FirstComparisonComesThreeSecondsAfterStartAndRepeatsEveryThree) {
  users_ = {"Zoom"};
  poll_.start();
  queue_.runUntilIdle();
  EXPECT_EQ(scans_, 0) << "no immediate scan";
  queue_.advance(3s - 1ns);
  EXPECT_EQ(scans_, 0);
  queue_.advance(1ns);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(emitted_, std::vector<std::string>{"Zoom"});
  queue_.advance(3s - 1ns);
  EXPECT_EQ(scans_, 1);
  queue_.advance(1ns);
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(emitted_.size(), 1u) << "no event without a change";
}

TEST_F(PollTest, EmitsOncePerChangeOfTheJoinedText) {
  poll_.start();
  queue_.advance(3s);
  EXPECT_TRUE(emitted_.empty()) << "nobody at start: nothing to say";

  std::vector<std::pair<std::vector<std::string>, bool>> steps = {
      {{"Zoom", "Slack"}, true},
      {{"Zoom", "Slack"}, true},
      {{"Slack", "Zoom"}, true},
      {{"Slack"}, true},
      {{}, true},
      {{}, true},
      {{"Slack"}, true},
      {{}, false},  // the audio server went away: nobody records
  };
  for (const auto& [users, ok] : steps) {
    users_ = users;
    ok_ = ok;
    queue_.advance(3s);
  }
  EXPECT_EQ(emitted_,
            (std::vector<std::string>{"Zoom, Slack", "Slack, Zoom", "Slack", "", "Slack", ""}));
}

// The start-up path: the poll runs only where detection works, and its events reach every page.
TEST(WatchMicrophoneTest, StartsOnlyWhenDetectionWorksAndEmitsToPages) {
  struct Streams final : CaptureStreamList, ProcessTable, DesktopApplications {
    std::optional<std::vector<CaptureStream>> streams;
    std::optional<std::vector<CaptureStream>> captureStreams() override { return streams; }
    int parentOf(int) override { return 0; }
    std::string executablePath(int) override { return ""; }
    std::vector<std::string> commandLine(int) override { return {}; }
    std::optional<std::string> nameOfExecutable(const std::string&) override {
      return std::nullopt;
    }
  } sys;
  ManualClock clock;
  ManualQueue queue(clock);
  setMainQueue(&queue);
  auto shell = std::make_shared<FakeShell>();
  setShellHandle(shell);
  std::optional<ScanEnv> old = setScanEnv(ScanEnv{&sys, &sys, &sys, 1});
  App app;

  EXPECT_FALSE(app.MeetingDetection());
  app.watchMeetings();  // no audio server: no poll
  sys.streams = std::vector<CaptureStream>{{"Zoom", 42, "zoom"}};
  queue.advance(9s);
  EXPECT_TRUE(shell->events().empty());

  sys.streams = std::vector<CaptureStream>{};
  EXPECT_TRUE(app.MeetingDetection());
  app.watchMeetings();
  sys.streams = std::vector<CaptureStream>{{"Zoom", 42, "zoom"}};
  queue.advance(3s);
  sys.streams = std::vector<CaptureStream>{};
  queue.advance(3s);
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell->events(), (Events{{"meeting-mic", "Zoom"}, {"meeting-mic", ""}}));

  app.watchMeetings();  // a second call starts no second poll
  sys.streams = std::vector<CaptureStream>{{"Zoom", 42, "zoom"}};
  queue.advance(3s);
  EXPECT_EQ(shell->events().size(), 3u);

  resetMicrophonePoll();
  meeting::Listen(nullptr);
  setScanEnv(old);
  setShellHandle(nullptr);
  setMainQueue(nullptr);
}

}  // namespace
}  // namespace pindral::detection
