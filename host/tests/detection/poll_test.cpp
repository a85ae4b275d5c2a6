#include "core/detection/poll.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "core/base/task.h"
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
            [this](const std::string& joined) { emitted_.push_back(joined); },
            [this](std::function<void()> task) {
              if (holdQueries_) {
                held_.push_back(std::move(task));
              } else {
                task();
              }
            }) {}

  ManualClock clock_;
  ManualQueue queue_{clock_};
  std::vector<std::string> users_;
  bool ok_ = true;
  int scans_ = 0;
  std::vector<std::string> emitted_;
  bool holdQueries_ = false;  // queries wait in held_ like a stuck server
  std::vector<std::function<void()>> held_;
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

TEST_F(PollTest, AStuckQueryHoldsNoTickAndNoSecondQueryGoesOut) {
  poll_.start();
  holdQueries_ = true;
  queue_.advance(3s);
  ASSERT_EQ(held_.size(), 1u);
  queue_.advance(9s);  // three ticks while the server has not answered
  EXPECT_EQ(held_.size(), 1u);
  EXPECT_EQ(scans_, 0);
  users_ = {"Zoom"};
  held_[0]();  // the answer arrives on the task and is compared on the queue
  EXPECT_TRUE(emitted_.empty());
  queue_.runUntilIdle();
  EXPECT_EQ(emitted_, std::vector<std::string>{"Zoom"});
  holdQueries_ = false;
  queue_.advance(3s);
  EXPECT_EQ(scans_, 2);
}

TEST_F(PollTest, AServerThatDoesNotAnswerIsAskedLessOftenUntilItAnswers) {
  ok_ = false;
  poll_.start();
  // Questions 3, 6, 12, 24, 48 and again 48 seconds apart.
  std::vector<int> askedAt;
  for (int second = 3; second <= 192; second += 3) {
    queue_.advance(3s);
    if (scans_ > static_cast<int>(askedAt.size())) askedAt.push_back(second);
  }
  EXPECT_EQ(askedAt, (std::vector<int>{3, 6, 12, 24, 48, 96, 144, 192}));
  EXPECT_TRUE(emitted_.empty());
  ok_ = true;
  users_ = {"Zoom"};
  queue_.advance(48s);
  EXPECT_EQ(emitted_, std::vector<std::string>{"Zoom"});
  int scans = scans_;
  queue_.advance(3s);  // answering again: every 3 seconds
  EXPECT_EQ(scans_, scans + 1);
}

// The start-up path: the poll starts wherever detection is installed, whether or not the audio
// server answers yet, and its events reach every page.
TEST(WatchMicrophoneTest, StartsBeforeTheServerAnswersAndEmitsToPages) {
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

  TaskRunner oldRunner = setTaskRunner([](std::function<void()> task) { task(); });
  EXPECT_FALSE(app.MeetingDetection());
  app.watchMeetings();  // no audio server yet: the poll runs all the same
  queue.advance(9s);    // asked at 3 and 6 seconds, next at 12
  EXPECT_TRUE(shell->events().empty());
  sys.streams = std::vector<CaptureStream>{{"Zoom", 42, "zoom"}};  // the server is up
  EXPECT_TRUE(app.MeetingDetection());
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
  setTaskRunner(std::move(oldRunner));
  meeting::Listen(nullptr);
  setScanEnv(old);

  // Without a way to see who records, no poll starts.
  app.watchMeetings();
  EXPECT_EQ(shell->events().size(), 3u);
  setShellHandle(nullptr);
  setMainQueue(nullptr);
}

}  // namespace
}  // namespace pindral::detection
