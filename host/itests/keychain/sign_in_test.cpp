// Sign-in and session keeping end to end on real parts: the loopback callback on its real port
// 127.0.0.1:43827 visited by a real HTTP client, and session tokens kept in gnome-keyring while a
// stand-in for the service's session endpoints runs on a loopback port inside the test.
#include <gtest/gtest.h>

#include <future>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "core/config/deployment.h"
#include "core/keychain/http_server.h"
#include "core/keychain/login.h"
#include "core/keychain/pindral_session.h"
#include "core/keychain/session_store.h"
#include "linux/keychain/secret_keychain.h"
#include "tests/keychain/http_client.h"
#include "tests/keychain/session_server.h"

namespace pindral {
namespace {

const std::string kState = "state-0123456789abcdef0123456789abcdef";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue);
    linux_backend::installSecretKeychain();
    setSessionStore(std::make_shared<KeychainSessions>());
  }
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

const std::string kAccount = "3f2e1d0c-9b8a-4776-8554-433221100fed";
std::string tokenOf(char fill) {
  return kAccount + ".0f1e2d3c-4b5a-4697-8877-665544332211." + std::string(43, fill);
}

TEST_F(SignIn, SessionRotationRejectionAndOfflineSignOutInTheKeychain) {
  KeychainSessions keychainStore;
  ASSERT_TRUE(keychainStore.remove(kAccount).ok());
  ASSERT_TRUE(app.KeepPindralSession(kAccount, tokenOf('A')).ok());

  // Rotation: the service's new token is in the keychain before the call returns.
  {
    SessionServer service([](const Request& req) {
      Json body = Json::parse(req.body);
      if (body["refresh_token"] != tokenOf('A')) return SessionServer::json(401, {});
      return SessionServer::json(
          200,
          {{"access_token", "access-1"}, {"expires_in", 3600}, {"refresh_token", tokenOf('B')}});
    });
    auto renewed = app.RefreshPindralSession(kAccount);
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_EQ(renewed->AccessToken, "access-1");
    EXPECT_EQ(*keychainStore.get(kAccount), tokenOf('B'));

    // The service no longer knows token B: 401 deletes it.
    auto rejected = app.RefreshPindralSession(kAccount);
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().message(), "Please sign in again.");
    EXPECT_EQ(keychainStore.get(kAccount).error().message(),
              "Pindral session unavailable (Keychain status -25300)");
  }

  // Sign-out while the service is unreachable still deletes the local token.
  ASSERT_TRUE(app.KeepPindralSession(kAccount, tokenOf('C')).ok());
  setSessionOriginForTests("http://127.0.0.1:1");
  EXPECT_TRUE(app.ForgetPindralSession(kAccount).ok());
  setSessionOriginForTests("");
  EXPECT_FALSE(keychainStore.get(kAccount).ok());
}

}  // namespace
}  // namespace pindral
