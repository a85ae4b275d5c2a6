#include "core/app/open_link.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/base/tracked_tasks.h"
#include "platform/fake_shell.h"

namespace pindral {
namespace {

// The service origin that the web-link cases are matched against.
constexpr const char* kService = "https://pindral.test";

TEST(LinkPathTest, AcceptsExactlyTheDocumentedForms) {
  // The cases read together: scheme case is ignored but the host must be exactly open or watch.
  // App links refuse queries, fragments and userinfo. Web links drop the query, keep a non-empty
  // fragment, and refuse a port, http, another host, any userinfo and an encoded slash. A segment
  // containing a dot is refused.
  struct Case {
    std::string url;
    // An empty optional means the link is rejected. Paths are capped at 512 characters:
    // "/app/notes/" is 11, so 501 letters make 512 and pass, while 502 make 513 and fail.
    std::optional<std::string> path;
  } cases[] = {
      // App links with host "open".
      {"pindral://open/app/workspaces/us-west-2:abc/notes/n1",
       "/app/workspaces/us-west-2:abc/notes/n1"},
      {"pindral://open/app", "/app"},
      {"PINDRAL://open/app/notes/x", "/app/notes/x"},
      {"pindral://open/app/notes/x?q=1", std::nullopt},
      {"pindral://open/app/notes/x#frag", std::nullopt},
      {"pindral://open/app/a/b/c/d/e/f/g", std::nullopt},
      {"pindral://open/app/.hidden", std::nullopt},
      {"pindral://open/public/abc", std::nullopt},
      {"pindral://open/", std::nullopt},
      {"pindral://Open/app", std::nullopt},
      {"pindral://user@open/app", std::nullopt},
      // App links with host "watch".
      {"pindral://watch/0f8fad5b-d9cb-469f-a165-70867728950e",
       "/public/0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"pindral://watch/0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt},
      {"pindral://watch/0f8fad5b-d9cb-669f-a165-70867728950e", std::nullopt},
      {"pindral://watch/0f8fad5b-d9cb-469f-c165-70867728950e", std::nullopt},
      // Web links on the service origin.
      {"https://pindral.test/app/workspaces/w1/notes/n1?utm=1#h2",
       "/app/workspaces/w1/notes/n1#h2"},
      {"https://PINDRAL.test/app/shared/n1", "/app/shared/n1"},
      {"https://pindral.test/public/%C3%A9t%C3%A9-2", "/public/%C3%A9t%C3%A9-2"},
      {"https://pindral.test/app/notes/a%2Fb", std::nullopt},
      {"https://pindral.test:443/app/notes/n1", std::nullopt},
      {"http://pindral.test/app/notes/n1", std::nullopt},
      {"https://other.test/app/notes/n1", std::nullopt},
      {"https://u:p@pindral.test/app/notes/n1", std::nullopt},
      {"https://pindral.test/app/settings", std::nullopt},
      {"https://pindral.test/app/notes/" + std::string(2040, 'a'), std::nullopt},
      {"https://pindral.test/public/%E6%97%A5%E6%9C%AC_%D9%A3",
       "/public/%E6%97%A5%E6%9C%AC_%D9%A3"},
      {"https://pindral.test/public/a.b", std::nullopt},
      {"https://pindral.test/public/a/b", std::nullopt},
      {"https://pindral.test/app/workspaces/w1", "/app/workspaces/w1"},
      {"https://pindral.test/app/workspaces/w1/shared/n1#", "/app/workspaces/w1/shared/n1"},
      {"https://@pindral.test/app/notes/n1", std::nullopt},
      {"pindral://watch/0f8fad5b-d9cb-469f-a165-70867728950e/x", std::nullopt},
      {"pindral://watch/0f8fad5b-d9cb-469f-a165-70867728950e?x", std::nullopt},
      {"pindral://open/app/notes/" + std::string(501, 'a'), "/app/notes/" + std::string(501, 'a')},
      {"pindral://open/app/notes/" + std::string(502, 'a'), std::nullopt},
      {"mailto:someone@pindral.test", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    // Traces only the first 80 characters, since some cases are over 2000 long.
    SCOPED_TRACE(c.url.substr(0, 80));
    EXPECT_EQ(linkPath(c.url, kService), c.path);
  }
}

// Same 512-character cap as linkPath: "/app/" is 5, so 507 letters pass and 508 fail. At most six
// segments follow /app, a dotted segment is refused, and a fragment is allowed.
TEST(WindowPathTest, Limits) {
  EXPECT_TRUE(isWindowPath("/app"));
  EXPECT_TRUE(isWindowPath("/app/a/b/c/d/e/f"));
  EXPECT_TRUE(isWindowPath("/app/notes/x#full"));
  EXPECT_FALSE(isWindowPath("/app/a/b/c/d/e/f/g"));
  EXPECT_FALSE(isWindowPath("/app/notes/.x"));
  EXPECT_FALSE(isWindowPath("/public/x"));
  EXPECT_FALSE(isWindowPath("/app/" + std::string(508, 'a')));
  EXPECT_TRUE(isWindowPath("/app/" + std::string(507, 'a')));
}

class WindowBindingsTest : public ::testing::Test {
 protected:
  // The shell starts with only main, so the first opened page comes second in windowOrder.
  WindowBindingsTest() {
    setShellHandle(shell);
    shell->createWindow({"main"});
    Hooks h;
    h.openInBrowser = [this](const std::string& url) { opened.push_back(url); };
    h.printWindow = [this](const std::string& w) { printed.push_back(w); };
    h.reloadWindow = [this](const std::string& w) { reloaded.push_back(w); };
    previous = setHooks(h);
  }
  ~WindowBindingsTest() override {
    setShellHandle(nullptr);
    setHooks(previous);
  }
  TrackedTasks tasks;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  Hooks previous;
  std::vector<std::string> opened;
  std::vector<std::string> printed;
  std::vector<std::string> reloaded;
  App app;
};

TEST_F(WindowBindingsTest, OpenWindowNamesWindowsFromOneCounterAndKeepsTheFragment) {
  ASSERT_TRUE(app.OpenWindow("/app").ok());
  ASSERT_TRUE(app.OpenWindow("/app/notes/x#full").ok());
  auto order = shell->windowOrder();
  ASSERT_EQ(order.size(), 3u);
  // The counter is process-wide: names only ever grow, and two windows never share one.
  int first = std::stoi(order[1].substr(5));
  EXPECT_EQ(order[1].substr(0, 5), "page-");
  EXPECT_EQ(order[2], "page-" + std::to_string(first + 1));
  auto w = shell->fake(order[2]);
  // The path, fragment included, is loaded under the app's own scheme and host.
  EXPECT_EQ(w->options().url, "pindral-app://localhost/app/notes/x#full");
  EXPECT_EQ(w->options().width, 1040);
  EXPECT_EQ(w->options().minHeight, 420);

  // A non-app path and a missing shell fail with different messages.
  EXPECT_EQ(app.OpenWindow("/public/x").error().message(), "not a page of this app");
  setShellHandle(nullptr);
  EXPECT_EQ(app.OpenWindow("/app").error().message(), "no window to open");
}

TEST_F(WindowBindingsTest, CloseWindowIgnoresTheMainWindow) {
  ASSERT_TRUE(app.OpenWindow("/app").ok());
  std::string page = shell->windowOrder().back();
  // A request from main leaves it open; the same request from a page closes that page.
  app.CloseWindow(Caller{"main"});
  EXPECT_FALSE(shell->fake("main")->closed());
  app.CloseWindow(Caller{page});
  EXPECT_TRUE(shell->fake(page)->closed());
}

TEST_F(WindowBindingsTest, ReloadOnlyReachesAWindowThatExists) {
  // A name with no window never reaches the reload hook.
  app.Reload(Caller{"page-404"});
  EXPECT_TRUE(reloaded.empty());
  app.Reload(Caller{"main"});
  EXPECT_EQ(reloaded, std::vector<std::string>{"main"});
}

TEST_F(WindowBindingsTest, MarksEndWithTheirWindowEvenWithoutACloseRequest) {
  ASSERT_TRUE(app.OpenWindow("/app").ok());
  std::string page = shell->windowOrder().back();
  app.SetUnsaved(Caller{page}, true);
  // The window goes away without its closing check (as when the shell tears it down): the
  // closed listeners still run, and the quit question must not ask about a window that is gone.
  auto w = shell->fake(page);
  // Without the check, tryClose succeeds at once.
  w->setClosingCheck(nullptr);
  ASSERT_TRUE(w->tryClose());
  EXPECT_FALSE(app.hasUnsavedChanges());
}

TEST_F(WindowBindingsTest, OpenExternalTakesOnlyWebAddressesWithAHost) {
  EXPECT_TRUE(app.OpenExternal("https://example.com/a?b#c").ok());
  EXPECT_TRUE(app.OpenExternal("HTTP://example.com").ok());
  // Each refused address leaves opened untouched, so only the two accepted ones are recorded, in
  // order. Scheme case is ignored, but userinfo, an empty host and other schemes are refused.
  for (const char* bad : {"mailto:a@b.c", "file:///etc/passwd", "/app/notes",
                          "https://u@example.com/", "https:///nohost", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(app.OpenExternal(bad).error().message(), "invalid external link");
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b#c", "HTTP://example.com"}));
  // Unlike Reload, PrintPage hands the caller's name to the hook even for a window that does not
  // exist.
  app.PrintPage(Caller{"page-9"});
  EXPECT_EQ(printed, std::vector<std::string>{"page-9"});
}

TEST_F(WindowBindingsTest, OpenURLStoresThePathBeforeTellingTheMainWindow) {
  // An accepted link sends its path to the main window as a pindral-open event and brings main
  // forward with unminimise, show and focus.
  app.openURL("pindral://open/app/notes/abc");
  EXPECT_EQ(shell->events(),
            (std::vector<std::pair<std::string, std::string>>{{"pindral-open", "/app/notes/abc"}}));
  auto ops = shell->fake("main")->operations();
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimise", "show", "focus"}));
  // A newer link replaces one not yet taken.
  app.openURL("pindral://open/app/notes/def");
  EXPECT_EQ(app.TakeOpenedPath(), "/app/notes/def");
  EXPECT_EQ(app.TakeOpenedPath(), "");

  // A rejected link is dropped silently; "resume" only brings the main window forward.
  app.openURL("pindral://open/app/notes/abc?x=1");
  app.openURL("pindral://resume");
  EXPECT_EQ(app.TakeOpenedPath(), "");
  // The counts show which calls acted. Two accepted links give two events, and the three calls
  // that raised main (abc, def and resume) give 3 × 3 = 9 operations, so the rejected link did
  // nothing.
  EXPECT_EQ(shell->events().size(), 2u);
  EXPECT_EQ(shell->fake("main")->operations().size(), 9u);
}

}  // namespace
}  // namespace pindral
