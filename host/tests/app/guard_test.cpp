#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/host_steps.h"
#include "core/base/tracked_tasks.h"
#include "platform/fake_shell.h"

namespace pindral {
namespace {

// Answers questions from a script of answers and records what was asked.
struct Asker {
  std::mutex mu;
  std::deque<bool> answers;
  std::vector<std::string> asked;  // "title|second label"
  bool ask(const std::string& title, const std::string& second) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(title + "|" + second);
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    setShellHandle(shell);
    main = std::static_pointer_cast<FakeWindow>(shell->createWindow({"main"}));
    page = std::static_pointer_cast<FakeWindow>(shell->createWindow({"page-1"}));
    app.guard(main);
    app.guard(page);
    Hooks h;
    h.confirmChoice = [this](const std::string& t, const std::string&, const std::string&,
                             const std::string& second) { return asker.ask(t, second); };
    h.reloadWindow = [this](const std::string& w) {
      std::lock_guard<std::mutex> lock(asker.mu);
      reloaded.push_back(w);
    };
    previous = setHooks(h);
    setHostSteps({nullptr, [this] { ++dictationStops; }, nullptr});
  }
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

TEST_F(GuardTest, HasUnsavedChangesIgnoresTheRecording) {
  app.SetRecording(true);
  EXPECT_FALSE(app.hasUnsavedChanges());
  app.SetUnsaved(Caller{"main"}, true);
  app.SetUnsaved(Caller{"main"}, false);
  EXPECT_FALSE(app.hasUnsavedChanges());
  app.SetRecording(false);
}

}  // namespace
}  // namespace pindral
