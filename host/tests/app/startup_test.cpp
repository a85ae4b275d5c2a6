#include "core/app/startup.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "core/app/hooks.h"
#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "core/dictation/engine.h"
#include "platform/fake_audio_input.h"
#include "platform/fake_shell.h"
#include "platform/fake_speech.h"

namespace pindral {
namespace {

CarriedTree sampleTree() {
  return CarriedTree::fromMap({{"frontend/dist/app.html", "<html><head></head></html>"}});
}

const MenuItem* findItem(const std::vector<Menu>& menu, const std::string& label) {
  for (const auto& m : menu) {
    for (const auto& item : m.items) {
      if (item.label == label) return &item;
    }
  }
  return nullptr;
}

class StartupTest : public ::testing::Test {
 protected:
  ~StartupTest() override {
    tasks.waitAll();
    setShellHandle(nullptr);
    setHooks(previous);
    startupHooks() = {};
  }

  // The tree outlives the call: start-up hands it to background work (the skill refresh).
  int start(CarriedTree tree, std::function<Status(FakeShell&)> body) {
    tree_ = std::move(tree);
    StartupEnvironment env;
    env.carried = &tree_;
    env.log = &log;
    env.createApplication = [this, body](ApplicationOptions options) {
      options_ = std::move(options);
      shell = std::make_shared<FakeShell>();
      shell->setRunBody([this, body] { return body(*shell); });
      return shell;
    };
    return runPindral(env);
  }

  CarriedTree tree_;
  TrackedTasks tasks;
  Hooks previous = currentHooks();
  std::ostringstream log;
  std::shared_ptr<FakeShell> shell;
  ApplicationOptions options_;
};

TEST_F(StartupTest, EverythingExistsBeforeTheRunLoopAndTheMenuActs) {
  std::vector<std::string> reloaded;
  std::mutex mu;
  Hooks h;
  h.reloadWindow = [&](const std::string& w) {
    std::lock_guard<std::mutex> lock(mu);
    reloaded.push_back(w);
  };
  setHooks(h);
  int updates = 0;
  startupHooks().startUpdates = [&](App&) { ++updates; };

  int status = start(sampleTree(), [&](FakeShell& s) -> Status {
    EXPECT_NE(shellHandle(), nullptr);
    auto main = s.fake("main");
    EXPECT_NE(main, nullptr);
    EXPECT_EQ(main->options().url, "pindral-app://localhost/");
    EXPECT_EQ(main->options().width, 1240);
    EXPECT_EQ(main->options().minWidth, 780);
    auto menu = s.menu();
    std::vector<std::string> labels;
    for (const auto& m : menu) labels.push_back(m.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Pindral", "File", "Edit", "View", "Window"}));
    EXPECT_EQ(findItem(menu, "New Note")->accelerator, "CmdOrCtrl+n");
    EXPECT_EQ(findItem(menu, "New Window")->accelerator, "CmdOrCtrl+Shift+n");
    EXPECT_EQ(findItem(menu, "Reload")->accelerator, "CmdOrCtrl+r");

    // "New Note" without a current window dispatches nothing; with one, exactly the script.
    findItem(menu, "New Note")->action();
    EXPECT_TRUE(main->operations().empty());
    s.setCurrent("main");
    findItem(menu, "New Note")->action();
    EXPECT_EQ(main->operations(),
              std::vector<std::string>{"script:window.dispatchEvent(new Event('pindral-new-note'))"});

    // "Reload" with no focused window reloads the main window, on a task of its own.
    s.setCurrent("");
    findItem(menu, "Reload")->action();
    tasks.waitAll();
    EXPECT_EQ(reloaded, std::vector<std::string>{"main"});

    // "New Window" opens a page window on /app.
    findItem(menu, "New Window")->action();
    EXPECT_EQ(s.windowOrder().size(), 2u);

    // The update integration starts on the first runtime-ready only.
    s.runtimeReady("main");
    s.runtimeReady("main");
    EXPECT_EQ(updates, 1);

    // A URL handed over by the system reaches openURL.
    s.launchWithURL("pindral://open/app/notes/abc");
    EXPECT_EQ(runningApp()->TakeOpenedPath(), "/app/notes/abc");

    // Closing the main window, once its check allows it, asks the application to terminate.
    EXPECT_TRUE(main->tryClose());
    EXPECT_EQ(s.quitRequests(), 1);
    return okStatus();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(options_.quitQuestion());
}

TEST_F(StartupTest, ReloadAndShutdownStopDictation) {
  ManualClock clock;
  ManualQueue queue(clock);
  // Shutdown bounds its wait for the meeting capture with a timer on the main queue.
  setMainQueue(&queue);
  FakeAudioInputs inputs;
  meeting::GrantedPermissions permissions;
  FakeRecognizers recognizers;
  recognizers.set("en-US", {});
  auto engine = std::make_shared<dictation::DictationEngine>(dictation::DictationEngine::Env{
      &queue, &inputs, &permissions, &recognizers, [](const std::string&) {},
      [](const std::string&) {}});
  dictation::setDictationEngine(engine);
  Hooks h;
  h.reloadWindow = [](const std::string&) {};
  setHooks(h);
  auto listen = [&] {
    runningApp()->StartDictation("en-US");
    queue.runUntilIdle();
    EXPECT_TRUE(engine->busy());
  };
  start(sampleTree(), [&](FakeShell&) -> Status {
    listen();
    runningApp()->reload("main");
    queue.runUntilIdle();
    EXPECT_FALSE(engine->busy());
    EXPECT_EQ(inputs.running(), 0);
    listen();
    // With no recording the capture reports "finished" at once through the meeting event path,
    // which settles the shutdown from its delivery thread.
    std::promise<void> settled;
    options_.shutdown([&settled] { settled.set_value(); });
    settled.get_future().wait();
    queue.runUntilIdle();
    EXPECT_FALSE(engine->busy());
    EXPECT_TRUE(recognizers.last()->cancelled());
    return okStatus();
  });
  dictation::setDictationEngine(nullptr);
  // Background work started here (the microphone poll's question) answers on the main queue.
  tasks.waitAll();
  queue.runUntilIdle();
  setMainQueue(nullptr);
}

TEST_F(StartupTest, FatalErrorsAreLoggedWithStatusOne) {
  EXPECT_EQ(start(CarriedTree::fromMap({{"other/file", "x"}}), [](FakeShell&) { return okStatus(); }), 1);
  EXPECT_NE(log.str().find("frontend/dist"), std::string::npos);
  EXPECT_EQ(shell, nullptr);  // no window was ever made

  log.str("");
  EXPECT_EQ(start(sampleTree(), [](FakeShell&) -> Status { return Error("display went away"); }), 1);
  EXPECT_NE(log.str().find("display went away"), std::string::npos);
}

}  // namespace
}  // namespace pindral
