// Browser sign-in end to end on real parts: the loopback callback on its real port 127.0.0.1:43827
// visited by a real HTTP client. Session keeping against the service is in
// session_service_test.cpp.
#include <gtest/gtest.h>

#include <future>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "core/config/deployment.h"
#include "core/keychain/http_server.h"
#include "core/keychain/login.h"
#include "tests/keychain/http_client.h"

namespace pindral {
namespace {

const std::string kState = "state-0123456789abcdef0123456789abcdef";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { setMainQueue(&queue); }
  void TearDown() override {
    app.CancelLogin();
    setHooks(Hooks{});
    tasks.waitAll();
    setMainQueue(nullptr);
  }
  ManualClock clock;
  ManualQueue queue{clock};
  TrackedTasks tasks;
  App app;
};

// The browser of this test: it "visits" a hosted-UI authorization URL by going straight to its
// redirect_uri with the state and a code, as the provider would after the user signed in.
std::string visit(const std::string& url, const std::string& code) {
  std::string query = url.substr(url.find('?') + 1);
  std::string redirect = firstQueryValue(query, "redirect_uri", nullptr);
  std::string state = firstQueryValue(query, "state", nullptr);
  HttpReply r = httpRequest(redirect + "?state=" + state + "&code=" + code);
  return std::to_string(r.status) +
         (r.body.find("<h1>Return to Pindral</h1>") != std::string::npos ? " page" : "");
}

TEST_F(SignIn, HostedUiSignInThroughTheRealCallbackPort) {
  std::promise<std::string> browserSaw;
  Hooks hooks;
  hooks.openInBrowser = [&](const std::string& url) {
    std::string u = url;
    std::thread([u, &browserSaw] { browserSaw.set_value(visit(u, "auth-code-1")); }).detach();
  };
  setHooks(hooks);

  auto cb = app.BeginLogin(kState);
  ASSERT_TRUE(cb.ok()) << cb.error().message();
  EXPECT_EQ(*cb, "http://127.0.0.1:43827/callback");
  const DeploymentSettings& d = builtInDeployment();
  std::string url = "https://pindral" + d.hostedUiSuffix +
                    "/oauth2/authorize?identity_provider=Google&redirect_uri=" + *cb +
                    "&state=" + kState + "&response_type=code&code_challenge=abc" +
                    "&code_challenge_method=S256";
  ASSERT_TRUE(app.OpenLogin(url).ok());
  auto code = app.WaitForLogin();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, "auth-code-1");
  EXPECT_EQ(browserSaw.get_future().get(), "200 page");
  app.CancelLogin();
  // The port is free again once the attempt has ended.
  auto probe = HttpServer::listen("127.0.0.1", kLoginPort, ServerLimits{});
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  (*probe)->close();
}

TEST_F(SignIn, BeginTwiceReusesThePortAndExpiryFreesIt) {
  ASSERT_TRUE(app.BeginLogin(kState).ok());
  auto again = app.BeginLogin(kState);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "http://127.0.0.1:43827/callback");
  EXPECT_EQ(httpRequest(*again + "?state=" + kState).status, 400);  // listening: missing code

  queue.advance(kLoginLifetime);
  EXPECT_EQ(httpRequest(*again + "?state=" + kState + "&code=c").status, 0);
  auto probe = HttpServer::listen("127.0.0.1", kLoginPort, ServerLimits{});
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  // While the port is taken, BeginLogin reports why.
  auto busy = app.BeginLogin(kState);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(
      busy.error().message(),
      "cannot open sign-in callback: listen tcp 127.0.0.1:43827: bind: Address already in use");
  (*probe)->close();
}

}  // namespace
}  // namespace pindral
