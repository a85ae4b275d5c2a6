// The update integration's rules, with a fake update framework, a fake application menu and
// fake answers to the unsaved-work question.
#include "core/updater/integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "platform/fake_shell.h"

namespace pindral::updater {
namespace {

struct FakeFramework final : UpdateFramework {
  struct Log {
    int started = 0;
    int checks = 0;
    PindralUpdateDelegate* delegate = nullptr;
  };
  explicit FakeFramework(std::shared_ptr<Log> log) : log(std::move(log)) {}
  void startUpdater(PindralUpdateDelegate& d) override {
    ++log->started;
    log->delegate = &d;
  }
  void checkForUpdates() override { ++log->checks; }
  std::shared_ptr<Log> log;
};

struct Alert {
  std::string message, informative, button;
  bool operator==(const Alert&) const = default;
};

class UpdateIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue);
    shell = std::make_shared<FakeShell>();
    setShellHandle(shell);
    shell->setMenu({{"Pindral",
                     {{"About Pindral", "", MenuRole::kAbout},
                      {"Hide Pindral", "", MenuRole::kHide, nullptr, true},
                      {"Quit Pindral", "", MenuRole::kQuit, nullptr, true}}},
                    {"File", {{"New Note"}}}});
    install(nullptr);
  }
  void TearDown() override {
    resetUpdatesForTesting();
    setUpdatePlatform({});
    setShellHandle(nullptr);
    setMainQueue(nullptr);
  }
  void install(std::shared_ptr<ApplicationMenu> menu) {
    UpdatePlatform p;
    p.createFramework = [log = log] {
      ++log->created;
      return std::make_unique<FakeFramework>(log->framework);
    };
    p.menu = std::move(menu);
    p.alert = [this](const std::string& m, const std::string& i, const std::string& b) {
      alerts.push_back({m, i, b});
    };
    setUpdatePlatform(std::move(p));
  }
  std::vector<std::string> appMenuLabels() {
    std::vector<std::string> labels;
    std::vector<Menu> menus = shell->menu();
    for (const auto& item : menus.front().items) labels.push_back(item.label);
    return labels;
  }
  // Chooses the menu item as a user would: its action runs on a task, then the main queue runs.
  void chooseCheckForUpdates() {
    std::vector<Menu> menus = shell->menu();
    for (const auto& item : menus.front().items) {
      if (item.label == kCheckForUpdatesTitle) item.action();
    }
    queue.runUntilIdle();
  }
  // The framework's postpone hook, as it asks on the main queue; counts the installations.
  bool frameworkAsksToRelaunch() {
    return log->framework->delegate->shouldPostponeRelaunch([this] { ++installed; });
  }

  struct CreateLog {
    int created = 0;
    std::shared_ptr<FakeFramework::Log> framework = std::make_shared<FakeFramework::Log>();
  };
  ManualClock clock;
  ManualQueue queue{clock};
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<CreateLog> log = std::make_shared<CreateLog>();
  std::vector<Alert> alerts;
  std::atomic<bool> unsaved{false};
  int installed = 0;
};

TEST_F(UpdateIntegrationTest, StartCreatesTheControllerAndInsertsTheItemAfterAbout) {
  startUpdates([this] { return unsaved.load(); });
  EXPECT_EQ(log->created, 0) << "the native start runs on the main queue";
  queue.runUntilIdle();
  EXPECT_EQ(log->created, 1);
  EXPECT_EQ(log->framework->started, 1);
  EXPECT_EQ(log->framework->delegate, updateDelegate());
  EXPECT_EQ(appMenuLabels(),
            (std::vector<std::string>{"About Pindral", "Check for Updates\u2026", "Hide Pindral",
                                      "Quit Pindral"}));
  std::vector<Menu> menus = shell->menu();
  const MenuItem& item = menus.front().items[1];
  EXPECT_EQ(item.accelerator, "");
  EXPECT_FALSE(item.separatorBefore) << "it belongs to About's group";
}

// After a reload the main window's page is ready again: the question is replaced, but no second
// controller is created and no second item inserted.
TEST_F(UpdateIntegrationTest, SecondStartOnlyReplacesTheQuestion) {
  startUpdates([] { return false; });
  queue.runUntilIdle();
  startUpdates([this] { return unsaved.load(); });
  queue.runUntilIdle();
  EXPECT_EQ(log->created, 1);
  EXPECT_EQ(appMenuLabels().size(), 4u);
  unsaved = true;
  EXPECT_TRUE(unsavedWorkQuery()) << "the second question is the one asked";
}

TEST_F(UpdateIntegrationTest, QueryAnswersNoBeforeTheStart) {
  EXPECT_FALSE(unsavedWorkQuery());
  startUpdates([] { return true; });
  EXPECT_TRUE(unsavedWorkQuery());
}

// The item lands at the end of an application menu with fewer than two items.
TEST_F(UpdateIntegrationTest, ShortApplicationMenuGetsTheItemAtTheEnd) {
  for (std::size_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    resetUpdatesForTesting();
    std::vector<MenuItem> items;
    if (n == 1) items.push_back({"About Pindral", "", MenuRole::kAbout});
    shell->setMenu({{"Pindral", items}});
    startUpdates([] { return false; });
    queue.runUntilIdle();
    ASSERT_EQ(appMenuLabels().size(), n + 1);
    EXPECT_EQ(appMenuLabels().back(), kCheckForUpdatesTitle);
  }
}

// Without a main menu the insertion is tried again every second, 11 times in all; a menu that
// appears within the retries gets the item, one that never does leaves the updater running.
TEST_F(UpdateIntegrationTest, MenuInsertionRetriesTenTimesASecondApart) {
  struct LateMenu final : ApplicationMenu {
    int asked = 0, readyAfter = 0;
    std::vector<std::size_t> inserted;
    std::optional<std::size_t> applicationMenuSize() override {
      ++asked;
      if (readyAfter == 0 || asked < readyAfter) return std::nullopt;
      return 3;
    }
    bool holdsItem(const std::string&) override { return false; }
    void insertItem(std::size_t position, MenuItem) override { inserted.push_back(position); }
  };
  for (int readyAfter : {11, 0}) {
    SCOPED_TRACE(readyAfter);
    resetUpdatesForTesting();
    auto late = std::make_shared<LateMenu>();
    late->readyAfter = readyAfter;
    install(late);
    startUpdates([] { return false; });
    queue.runUntilIdle();
    EXPECT_EQ(late->asked, 1);
    queue.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(late->asked, 1);
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(late->asked, 2);
    queue.advance(std::chrono::seconds(30));
    EXPECT_EQ(late->asked, 11);
    EXPECT_EQ(late->inserted, readyAfter == 11 ? std::vector<std::size_t>{1}
                                               : std::vector<std::size_t>{});
    EXPECT_NE(updateFramework(), nullptr);
    EXPECT_EQ(queue.pending(), 0u);
  }
}

TEST_F(UpdateIntegrationTest, WithNothingPendingTheItemStartsAUserCheck) {
  startUpdates([] { return false; });
  queue.runUntilIdle();
  chooseCheckForUpdates();
  EXPECT_EQ(log->framework->checks, 1);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(UpdateIntegrationTest, WithoutUnsavedWorkTheRelaunchGoesAheadWithoutAlert) {
  startUpdates([this] { return unsaved.load(); });
  queue.runUntilIdle();
  EXPECT_FALSE(frameworkAsksToRelaunch());
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(updateDelegate()->pendingInstallation(), nullptr);
}

// The whole postponed update: the first alert, the second one while edits remain unsaved, then
// the installation once they are saved, and a normal check after that.
TEST_F(UpdateIntegrationTest, UnsavedWorkPostponesUntilSavedAndTheItemFinishes) {
  App app;
  startUpdates([&app] { return app.hasUnsavedChanges(); });
  queue.runUntilIdle();
  app.SetUnsaved(Caller{"page-1"}, true);

  EXPECT_TRUE(frameworkAsksToRelaunch());
  EXPECT_EQ(alerts, (std::vector<Alert>{{"Save your note before updating",
                                         "Your changes have not been saved. Save or export them, "
                                         "then choose Pindral > Check for Updates\u2026 to finish "
                                         "installing.",
                                         "Keep Pindral open"}}));
  EXPECT_NE(updateDelegate()->pendingInstallation(), nullptr);

  chooseCheckForUpdates();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1], (Alert{"Save your note before updating",
                              "Pindral will stay open until your changes are saved.", ""}));
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(log->framework->checks, 0) << "a pending installation is not checked again";
  EXPECT_NE(updateDelegate()->pendingInstallation(), nullptr);

  app.SetUnsaved(Caller{"page-1"}, false);
  chooseCheckForUpdates();
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_EQ(updateDelegate()->pendingInstallation(), nullptr);

  chooseCheckForUpdates();
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(log->framework->checks, 1);
}

// A recording alone is not unsaved work; file viewers' edits are.
TEST_F(UpdateIntegrationTest, QueryFollowsTheUnsavedMarksNotTheRecording) {
  App app;
  startUpdates([&app] { return app.hasUnsavedChanges(); });
  app.SetRecording(true);
  EXPECT_FALSE(unsavedWorkQuery());
  app.SetFileUnsaved(Caller{"main"}, true);
  EXPECT_TRUE(unsavedWorkQuery());
  app.SetRecording(false);
}

}  // namespace
}  // namespace pindral::updater
