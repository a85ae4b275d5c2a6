/*
 * Tests the guard that asks before unsaved or recording work is lost, and the shutdown path.
 * GuardTest installs a fake shell with a main and a page window, routes every confirmation to a
 * scripted Asker, and counts dictation stops through the host steps. Questions are answered in the
 * background, so each test calls tasks.waitAll before checking quits, closes or marks.
 * ShutdownTest puts the main queue on a manual clock and records the order of the host steps. It
 * also keeps the capture step's callback, so a test can deliver the recording's last lines late,
 * on another thread, or never.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/host_steps.h"
#include "core/app/system_hold.h"
#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "platform/fake_shell.h"

namespace pindral {
namespace {

// Answers questions from a script of answers and records what was asked.
struct Asker {
  // Guards every field here and the fixture's reloaded list too, since questions can be answered
  // off the test thread.
  std::mutex mu;
  std::deque<bool> answers;
  std::vector<std::string> asked;                   // "title|second label"
  std::vector<std::vector<std::string>> questions;  // title, message, first label, second label
  // Records the question, then pops the next scripted answer. An empty script answers false, so
  // tests that set no answers see every question declined.
  bool ask(const std::string& title, const std::string& message, const std::string& first,
           const std::string& second) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(title + "|" + second);
    questions.push_back({title, message, first, second});
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

class GuardTest : public ::testing::Test {
 protected:
  // Both windows are guarded so their closing checks go through the app. The hooks returned by
  // setHooks are kept to be restored, and only the middle host step, the dictation stop, is set.
  GuardTest() {
    setShellHandle(shell);
    main = std::static_pointer_cast<FakeWindow>(shell->createWindow({"main"}));
    page = std::static_pointer_cast<FakeWindow>(shell->createWindow({"page-1"}));
    app.guard(main);
    app.guard(page);
    Hooks h;
    h.confirmChoice = [this](const std::string& t, const std::string& m, const std::string& f,
                             const std::string& second) { return asker.ask(t, m, f, second); };
    h.reloadWindow = [this](const std::string& w) {
      std::lock_guard<std::mutex> lock(asker.mu);
      reloaded.push_back(w);
    };
    previous = setHooks(h);
    setHostSteps({nullptr, [this] { ++dictationStops; }, nullptr});
  }
  // Waits for pending questions first, while the hooks still point at this fixture's members. Then
  // it clears the shell handle, restores the previous hooks and empties the host steps.
  ~GuardTest() override {
    tasks.waitAll();
    setShellHandle(nullptr);
    setHooks(previous);
    setHostSteps({});
  }

  TrackedTasks tasks;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeWindow> main;
  std::shared_ptr<FakeWindow> page;
  Asker asker;
  Hooks previous;
  std::vector<std::string> reloaded;
  std::atomic<int> dictationStops{0};
  App app;
};

TEST_F(GuardTest, QuitWithoutMarksOrRecordingQuitsAtOnce) {
  EXPECT_TRUE(app.shouldQuit());
  tasks.waitAll();
  EXPECT_TRUE(asker.asked.empty());
}

// A declined question leaves both the mark and the app running. The accepted one requests exactly
// one quit and clears the marks, and asked shows the same question came twice.
TEST_F(GuardTest, QuitWithAMarkedWindowAsksAndOnlyQuitsWhenTold) {
  app.SetUnsaved(Caller{"page-1"}, true);
  asker.answers = {false};
  EXPECT_FALSE(app.shouldQuit());
  tasks.waitAll();
  EXPECT_EQ(shell->quitRequests(), 0);
  EXPECT_TRUE(app.dirty("page-1"));

  asker.answers = {true};
  EXPECT_FALSE(app.shouldQuit());
  tasks.waitAll();
  EXPECT_EQ(asker.asked, (std::vector<std::string>{"Unsaved changes|Quit anyway",
                                                   "Unsaved changes|Quit anyway"}));
  EXPECT_EQ(shell->quitRequests(), 1);
  EXPECT_FALSE(app.hasUnsavedChanges());
  EXPECT_TRUE(app.shouldQuit());  // the second request finds no marks
}

// tryClose returns false both times because the close waits on the answer; only after the yes does
// the window close and lose its mark.
TEST_F(GuardTest, ClosingAMarkedWindowAsksFirst) {
  app.SetFileUnsaved(Caller{"page-1"}, true);
  asker.answers = {false};
  EXPECT_FALSE(page->tryClose());
  tasks.waitAll();
  EXPECT_FALSE(page->closed());
  asker.answers = {true};
  EXPECT_FALSE(page->tryClose());
  tasks.waitAll();
  EXPECT_TRUE(page->closed());
  EXPECT_FALSE(app.dirty("page-1"));
  EXPECT_EQ(asker.asked.back(), "Unsaved changes|Close anyway");
}

// The page closes at once during a recording. The yes on main sends the meeting bar a stop event
// and leaves main open until the page reports the recording ended.
TEST_F(GuardTest, RecordingHoldsOnlyTheMainWindow) {
  app.SetRecording(true);
  EXPECT_TRUE(page->tryClose());  // clean page closes without a recording question
  asker.answers = {true};
  EXPECT_FALSE(main->tryClose());
  tasks.waitAll();
  EXPECT_EQ(asker.asked, std::vector<std::string>{"Recording in progress|Stop and save"});
  EXPECT_EQ(shell->events(),
            (std::vector<std::pair<std::string, std::string>>{{"meeting-bar", "stop"}}));
  EXPECT_FALSE(main->closed());
  // A new "true" keeps the pending action; the page reports the recording saved with false.
  app.SetRecording(true);
  EXPECT_FALSE(main->closed());
  app.SetRecording(false);
  tasks.waitAll();
  EXPECT_TRUE(main->closed());
}

TEST_F(GuardTest, StopAndSaveAfterTheRecordingEndedRunsTheActionAtOnce) {
  app.SetRecording(true);
  // The question is answered only after the recording has meanwhile stopped.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Hooks h = currentHooks();
  h.confirmChoice = [released](const std::string&, const std::string&, const std::string&,
                               const std::string&) {
    released.wait();
    return true;
  };
  setHooks(h);
  EXPECT_FALSE(app.shouldQuit());
  {
    std::lock_guard<std::mutex> lock(app.mu);
    app.recording = false;
  }
  release.set_value();
  tasks.waitAll();
  EXPECT_EQ(shell->quitRequests(), 1);
  EXPECT_TRUE(shell->events().empty());
}

// An unmarked window reloads without a question but still stops dictation once. The marked main
// window is reloaded only on the yes, which also clears its mark.
TEST_F(GuardTest, ReloadAsksOnlyForMarkedWindowsAndStopsDictation) {
  app.reload("page-1");
  EXPECT_EQ(reloaded, std::vector<std::string>{"page-1"});
  EXPECT_TRUE(asker.asked.empty());
  EXPECT_EQ(dictationStops.load(), 1);

  app.SetUnsaved(Caller{"main"}, true);
  asker.answers = {false};
  app.reload("main");
  EXPECT_EQ(reloaded.size(), 1u);
  asker.answers = {true};
  app.reload("main");
  EXPECT_EQ(reloaded, (std::vector<std::string>{"page-1", "main"}));
  EXPECT_EQ(asker.asked.back(), "Unsaved changes|Reload anyway");
  EXPECT_FALSE(app.dirty("main"));
}

// The recording alone, or a mark set and then cleared, leaves hasUnsavedChanges false.
TEST_F(GuardTest, HasUnsavedChangesIgnoresTheRecording) {
  app.SetRecording(true);
  EXPECT_FALSE(app.hasUnsavedChanges());
  app.SetUnsaved(Caller{"main"}, true);
  app.SetUnsaved(Caller{"main"}, false);
  EXPECT_FALSE(app.hasUnsavedChanges());
  app.SetRecording(false);
}

TEST_F(GuardTest, EveryQuestionHasItsExactTitleMessageAndLabels) {
  const std::string keepOpen =
      "Your changes have not been saved to your account. Keep Pindral open to save or export them.";
  // Closing a marked window, quitting with a marked window, reloading a marked window.
  app.SetUnsaved(Caller{"page-1"}, true);
  // The empty script declines each question, so page-1 keeps its mark through the close and the
  // quit, and its reload asks too. Main has no mark, so it is asked only about the recording.
  EXPECT_FALSE(page->tryClose());
  tasks.waitAll();
  EXPECT_FALSE(app.shouldQuit());
  tasks.waitAll();
  app.reload("page-1");
  // Closing the main window while recording.
  app.SetRecording(true);
  EXPECT_FALSE(main->tryClose());
  tasks.waitAll();
  EXPECT_EQ(asker.questions,
            (std::vector<std::vector<std::string>>{
                {"Unsaved changes", keepOpen, "Keep open", "Close anyway"},
                {"Unsaved changes", keepOpen, "Keep open", "Quit anyway"},
                {"Unsaved changes",
                 "Your changes have not been saved to your account. Reloading now may discard "
                 "them.",
                 "Keep editing", "Reload anyway"},
                {"Recording in progress",
                 "Pindral is still recording. Stop the recording and save its transcript first?",
                 "Keep recording", "Stop and save"},
            }));
}

// Shutdown with the main queue on a manual clock, so its bound is checked to the nanosecond.
class ShutdownTest : public ::testing::Test {
 protected:
  // Every main-queue post lands in the manual queue, so nothing runs until a test advances or
  // drains it.
  ShutdownTest() { setMainQueue(&queue); }
  ~ShutdownTest() override {
    setHostSteps({});
    setMainQueue(nullptr);
  }
  // Installs the three host steps in the order cancel sign-in, stop dictation, stop capture. The
  // capture step keeps the callback it is given, so a test decides when, where or whether the last
  // lines arrive.
  void recordSteps() {
    setHostSteps({[this] { steps.push_back("cancel sign-in"); },
                  [this] { steps.push_back("stop dictation"); },
                  [this](std::function<void()> kept) {
                    steps.push_back("stop capture");
                    keptLines = std::move(kept);
                  }});
  }
  ManualClock clock;
  ManualQueue queue{clock};
  std::vector<std::string> steps;
  std::function<void()> keptLines;
  int settled = 0;
  App app;
};

TEST_F(ShutdownTest, CancelsSignInStopsDictationThenCaptureAndSettlesOnceTheLinesAreKept) {
  recordSteps();
  app.shutdown([this] { ++settled; });
  EXPECT_EQ(steps, (std::vector<std::string>{"cancel sign-in", "stop dictation", "stop capture"}));
  EXPECT_EQ(settled, 0) << "the shutdown waits for the recording's last lines";
  // The lines are kept on the meeting event thread, not the main queue.
  std::thread([this] { keptLines(); }).join();
  EXPECT_EQ(settled, 1);
  // Twice the bound passes without a second settle, and a repeated callback is ignored, so the
  // shutdown settles exactly once.
  queue.advance(kShutdownBound * 2);
  EXPECT_EQ(settled, 1) << "the bound finds the shutdown settled";
  keptLines();
  EXPECT_EQ(settled, 1);
}

TEST_F(ShutdownTest, SettlesAtTheBoundWhenTheLinesNeverCome) {
  recordSteps();
  app.shutdown([this] { ++settled; });
  // One nanosecond short of kShutdownBound nothing settles; the last nanosecond settles it, and
  // lines arriving after that change nothing.
  queue.advance(kShutdownBound - std::chrono::nanoseconds(1));
  EXPECT_EQ(settled, 0);
  queue.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(settled, 1);
  keptLines();  // too late: nothing more happens
  EXPECT_EQ(settled, 1);
}

TEST_F(ShutdownTest, WithoutACaptureStepItSettlesAtOnce) {
  // With no capture step there are no lines to wait for, so the callback runs inside shutdown
  // itself.
  setHostSteps({nullptr, nullptr, nullptr});
  app.shutdown([this] { ++settled; });
  EXPECT_EQ(settled, 1);
  app.shutdown();  // nobody waiting is fine too
}

TEST_F(ShutdownTest, TheSystemHoldFollowsRecordingAndMarks) {
  std::vector<bool> told;
  // Swaps in a hold that records each report, keeping the previous one to restore at the end.
  SystemShutdownHoldFn previous =
      setSystemShutdownHold([&told](bool needed) { told.push_back(needed); });
  app.SetRecording(true);
  app.SetRecording(false);
  app.SetUnsaved(Caller{"page-1"}, true);
  app.SetFileUnsaved(Caller{"main"}, true);
  app.forget("page-1");
  app.forgetAll();
  EXPECT_TRUE(told.empty()) << "the hold is told on the main queue only";
  queue.runUntilIdle();
  // Each report reads the need when it runs, so by then every one sees the final state.
  EXPECT_EQ(told, std::vector<bool>(6, false));

  told.clear();
  // Draining between steps fixes what each report sees. Recording on gives true. The mark plus
  // recording off give two reports, both true since the mark still needs the hold. Forgetting
  // page-1 gives false, so the result is {true, true, true, false}.
  app.SetRecording(true);
  queue.runUntilIdle();
  app.SetUnsaved(Caller{"page-1"}, true);
  app.SetRecording(false);
  queue.runUntilIdle();
  app.forget("page-1");
  queue.runUntilIdle();
  EXPECT_EQ(told, (std::vector<bool>{true, true, true, false}));
  setSystemShutdownHold(std::move(previous));
}

}  // namespace
}  // namespace pindral
