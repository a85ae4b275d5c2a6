/*
 * Tests the meeting prompt shown through App: the panel content it builds, the event a button
 * press reports, and that only one prompt is live at a time. SetUp installs the manual queue and
 * the fake prompt panels. Each App call only queues work, so show() runs the queue before a test
 * looks at the panels. The choices come back through the event recorder.
 */
#include "core/detection/prompt.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "tests/detection/fake_panels.h"
#include "tests/meeting/event_recorder.h"

namespace pindral::meeting {
namespace {

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue_);
    setPromptPanels(&panels_);
  }
  void TearDown() override {
    queue_.runUntilIdle();
    setPromptPanels(nullptr);
    setMainQueue(nullptr);
  }
  void show(const std::string& kind, const std::string& off = "Record with link") {
    app_.ShowMeetingPrompt(kind, "Zoom is using the microphone.", "Record", "Not now", off);
    queue_.runUntilIdle();
  }

  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakePromptPanels panels_;
  App app_;
  EventRecorder events_;
};

TEST_F(PromptTest, EachButtonReportsTheKindOfThePromptOnScreen) {
  struct Case {
    int button;
    const char* choice;
  } cases[] = {{0, "start:accept"}, {1, "start:dismiss"}, {2, "start:off"}};
  for (const Case& c : cases) {
    show("start");
    ASSERT_EQ(panels_.onScreen(), 1);
    panels_.all.back()->pressed(c.button);
    EXPECT_EQ(panels_.onScreen(), 0) << c.choice;
    EXPECT_EQ(events_.take(), std::vector<Event>({{"prompt", c.choice}}));
  }
}

TEST_F(PromptTest, ContentHasThreeButtonsOrTwoWhenTheThirdTitleIsEmpty) {
  // The message is passed through as given, with its markup and ampersand untouched.
  app_.ShowMeetingPrompt("start", "<b>Zoom</b> & co", "Record", "Not now", "Record with link");
  EXPECT_TRUE(panels_.all.empty()) << "the binding only queues the work";
  queue_.runUntilIdle();
  ASSERT_EQ(panels_.all.size(), 1u);
  EXPECT_EQ(panels_.all[0]->content.message, "<b>Zoom</b> & co");
  EXPECT_EQ(panels_.all[0]->content.buttons,
            (std::vector<std::string>{"Record", "Not now", "Record with link"}));
  app_.ShowMeetingPrompt("stop", "Nobody uses the microphone.", "Stop recording", "Keep recording",
                         "");
  queue_.runUntilIdle();
  EXPECT_EQ(panels_.all[1]->content.buttons,
            (std::vector<std::string>{"Stop recording", "Keep recording"}));
  // Presses the first button of the second panel, the stop prompt, so it reports stop:accept.
  panels_.pressReturn(1);
  EXPECT_EQ(events_.take(), std::vector<Event>({{"prompt", "stop:accept"}}));
}

TEST_F(PromptTest, ReplacedAndClosedPromptsReportNothing) {
  app_.CloseMeetingPrompt();  // before any prompt was ever shown
  queue_.runUntilIdle();
  show("start");
  // Showing a second prompt orders the first one out, and later presses on the first report
  // nothing.
  show("stop", "");
  EXPECT_EQ(panels_.onScreen(), 1) << "only one prompt at a time";
  EXPECT_FALSE(panels_.all[0]->onScreen);
  panels_.all[0]->pressed(0);  // a late press on the replaced panel
  EXPECT_TRUE(events_.take().empty());

  app_.CloseMeetingPrompt();
  queue_.runUntilIdle();
  EXPECT_EQ(panels_.onScreen(), 0);
  // A press on a panel that has been closed reports nothing either.
  panels_.all[1]->pressed(1);
  app_.CloseMeetingPrompt();  // with no prompt shown
  queue_.runUntilIdle();
  EXPECT_TRUE(events_.take().empty());

  show("stop", "");
  // The third panel is a fresh stop prompt, so its default button reports accept.
  panels_.pressReturn(2);
  EXPECT_EQ(events_.take(), std::vector<Event>({{"prompt", "stop:accept"}}));
}

}  // namespace
}  // namespace pindral::meeting
