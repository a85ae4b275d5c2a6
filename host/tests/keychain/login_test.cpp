#include "core/keychain/login.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "core/config/deployment.h"
#include "tests/keychain/http_client.h"

namespace pindral {
namespace {

// 40 characters lies inside the 32..128 state lengths that BeginLogin accepts.
const std::string kState(40, 's');

std::string hostOfOrigin(const std::string& origin) {
  std::string rest = origin.substr(origin.find("//") + 2);
  return rest.substr(0, rest.find_first_of(":/"));
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue);
    setLoginPortForTests(0);
    Hooks hooks;
    hooks.openInBrowser = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu);
      opened.push_back(url);
    };
    oldHooks = setHooks(hooks);
  }
  // Cancelling first lets any WaitForLogin still blocked return. The tracked tasks are then waited
  // for before the hooks, the port and the main queue are restored.
  void TearDown() override {
    app.CancelLogin();
    tasks.waitAll();
    setHooks(oldHooks);
    setLoginPortForTests(kLoginPort);
    setMainQueue(nullptr);
  }
  // On failure "" is returned, so the test goes on after recording it.
  std::string begin(const std::string& state = kState) {
    auto cb = app.BeginLogin(state);
    EXPECT_TRUE(cb.ok()) << cb.error().message();
    return cb.ok() ? *cb : "";
  }
  // Returns once a WaitForLogin started on another thread holds the current attempt (it then
  // waits on the attempt itself, however the attempt ends).
  void waitUntilWaiting() {
    // Reads the App's fields under its own mutex. A use count of at least 2 means another owner
    // besides app.login holds the attempt, namely the waiting call.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(app.mu);
        if (app.login && app.login.use_count() >= 2) return;
      }
      std::this_thread::yield();
    }
  }
  static std::string hostOf(const std::string& callback) {
    return callback.substr(7, callback.find('/', 7) - 7);
  }
  HttpReply callback(const std::string& cb, const std::string& query, std::string host = "") {
    return httpRequest(cb + "?" + query, host);
  }

  ManualClock clock;
  ManualQueue queue{clock};
  TrackedTasks tasks;
  App app;
  Hooks oldHooks;
  std::mutex mu;
  std::vector<std::string> opened;
};

// The state length limits are inclusive: 31, 129 and 0 are refused, while 32 and 128 are accepted.
TEST_F(Login, StateLengthLimits) {
  for (std::size_t n : {31u, 129u, 0u}) {
    auto r = app.BeginLogin(std::string(n, 'x'));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), "invalid OAuth state");
  }
  for (std::size_t n : {32u, 128u}) {
    auto r = app.BeginLogin(std::string(n, 'x'));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_NE(r->find("/callback"), std::string::npos);
  }
}

// With no attempt, opening and waiting return errors, and cancelling does nothing.
TEST_F(Login, WithoutAnAttempt) {
  EXPECT_EQ(app.OpenLogin("https://accounts.google.com/").error().message(), "start sign-in first");
  EXPECT_EQ(app.WaitForLogin().error().message(), "no sign-in in progress");
  app.CancelLogin();  // nothing to end
}

// The wait starts before the callback arrives. The code reaches only WaitForLogin and never
// appears in the page.
TEST_F(Login, CodeReachesWaitAndTheBrowserGetsThePage) {
  std::string cb = begin();
  auto waiting = std::async(std::launch::async, [&] { return app.WaitForLogin(); });
  HttpReply r = callback(cb, "state=" + kState + "&code=the-code");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<h1>Return to Pindral</h1>"), std::string::npos);
  EXPECT_EQ(r.body.find("the-code"), std::string::npos);
  auto got = waiting.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "the-code");
}

// An error parameter yields the interrupted page with status 200, without echoing the text. The
// result is kept, so a WaitForLogin started afterwards still receives it.
TEST_F(Login, RefusalShowsTheInterruptedPageAndNeverTheErrorText) {
  std::string cb = begin();
  HttpReply r = callback(cb, "state=" + kState + "&error=access_denied_secret_text");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>Sign-in interrupted</h1>"), std::string::npos);
  EXPECT_EQ(r.body.find("access_denied_secret_text"), std::string::npos);
  auto got = app.WaitForLogin();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Sign-in was cancelled or rejected");
}

TEST_F(Login, BadCallbacksLeaveTheAttemptOpen) {
  std::string cb = begin();
  std::string port = hostOf(cb).substr(10);
  struct Case {
    const char* name;
    std::string query, host, method, path;
    long status;
    std::string body;
  } cases[] = {
      {"host localhost", "state=" + kState + "&code=c", "localhost:" + port, "GET", "/callback",
       400, "Invalid callback"},
      {"host without port", "state=" + kState + "&code=c", "127.0.0.1", "GET", "/callback", 400,
       "Invalid callback"},
      {"host ipv6", "state=" + kState + "&code=c", "[::1]:" + port, "GET", "/callback", 400,
       "Invalid callback"},
      {"host other spelling", "state=" + kState + "&code=c", "127.000.000.001:" + port, "GET",
       "/callback", 400, "Invalid callback"},
      {"wrong state", "state=" + std::string(40, 't') + "&code=c", "", "GET", "/callback", 400,
       "Invalid callback"},
      {"second state value does not count", "state=x&state=" + kState + "&code=c", "", "GET",
       "/callback", 400, "Invalid callback"},
      {"post", "state=" + kState + "&code=c", "", "POST", "/callback", 400, "Invalid callback"},
      {"other path", "state=" + kState + "&code=c", "", "GET", "/callback/x", 404, ""},
      {"no code, no error", "state=" + kState, "", "GET", "/callback", 400,
       "Missing authorization code"},
      {"empty code and error", "state=" + kState + "&code=&error=", "", "GET", "/callback", 400,
       "Missing authorization code"},
  };
  std::string base = "http://" + hostOf(cb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty host in a row lets curl send the Host header that matches the URL.
    HttpReply r = httpRequest(base + c.path + "?" + c.query, c.host, c.method);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers["cache-control"], "no-store");
      EXPECT_EQ(r.headers["content-security-policy"], "default-src 'none'; frame-ancestors 'none'");
      EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    }
  }
  // Still open: the right callback is accepted after all of them.
  EXPECT_EQ(callback(cb, "state=" + kState + "&code=good").status, 200);
  EXPECT_EQ(*app.WaitForLogin(), "good");
}

// Both requests are released together. The sum 609 is only possible as 200 + 409, since two wins
// give 400 and two refusals give 818. Every later callback is also refused with 409.
TEST_F(Login, TwoRacingCallbacksOneWinsTheOtherGets409) {
  std::string cb = begin();
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto send = [&](const std::string& code) {
    start.wait();
    return callback(cb, "state=" + kState + "&code=" + code);
  };
  auto a = std::async(std::launch::async, send, "code-a");
  auto b = std::async(std::launch::async, send, "code-b");
  go.set_value();
  HttpReply ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status + rb.status, 200 + 409);
  std::string winner = ra.status == 200 ? "code-a" : "code-b";
  HttpReply& loser = ra.status == 409 ? ra : rb;
  EXPECT_EQ(loser.body, "Callback already received");
  EXPECT_EQ(*app.WaitForLogin(), winner);
  // A third, later callback changes nothing either.
  EXPECT_EQ(callback(cb, "state=" + kState + "&code=late").status, 409);
}

TEST_F(Login, AttemptExpiresAfter300SecondsAndFreesThePort) {
  std::string cb = begin();
  auto waiting = std::async(std::launch::async, [&] { return app.WaitForLogin(); });
  // The wait must hold the attempt before time moves, so the expiry reaches it through the attempt
  // itself.
  waitUntilWaiting();
  // At 299 s the attempt still exists. The next second reaches 300 s, which ends it, clears
  // app.login and closes the listener, so the later request cannot connect and gets status 0.
  queue.advance(std::chrono::seconds(299));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(app.mu);
    EXPECT_NE(app.login, nullptr);
  }
  queue.advance(std::chrono::seconds(1));
  auto got = waiting.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "sign-in expired; please try again");
  {
    std::lock_guard<std::mutex> lock(app.mu);
    EXPECT_EQ(app.login, nullptr);
  }
  EXPECT_EQ(callback(cb, "state=" + kState + "&code=c").status, 0);  // nobody listens
  EXPECT_EQ(app.WaitForLogin().error().message(), "no sign-in in progress");
}

// BeginLogin posts exactly one timer to the queue, and CancelLogin takes it back out.
TEST_F(Login, CancelledEarlyTheTimerIsGone) {
  begin();
  EXPECT_EQ(queue.pending(), 1u);
  app.CancelLogin();
  EXPECT_EQ(queue.pending(), 0u);
}

// The second BeginLogin ends the first attempt, so the blocked wait returns the expired message.
// Only the new state and URL are then answered.
TEST_F(Login, SecondBeginEndsTheFirstAttempt) {
  std::string first = begin();
  auto waiting = std::async(std::launch::async, [&] { return app.WaitForLogin(); });
  waitUntilWaiting();
  std::string second = begin(std::string(40, 'u'));
  EXPECT_EQ(waiting.get().error().message(), "sign-in expired; please try again");
  EXPECT_EQ(callback(second, "state=" + std::string(40, 'u') + "&code=c2").status, 200);
  EXPECT_EQ(*app.WaitForLogin(), "c2");
}

// A result waits until WaitForLogin collects it. After that the attempt stays open, so a second
// wait blocks until CancelLogin ends it with the expired message.
TEST_F(Login, ResultWaitsForWaitAndASecondWaitExpiresWithTheAttempt) {
  std::string cb = begin();
  EXPECT_EQ(callback(cb, "state=" + kState + "&code=kept").status, 200);
  EXPECT_EQ(*app.WaitForLogin(), "kept");
  auto second = std::async(std::launch::async, [&] { return app.WaitForLogin(); });
  waitUntilWaiting();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  app.CancelLogin();
  EXPECT_EQ(second.get().error().message(), "sign-in expired; please try again");
}

// Pointing the fixed port at the current attempt's own port still works, because BeginLogin closes
// the old listener before listening again. A port held by a separate server fails, with a wrapped
// error whose cause mentions bind.
TEST_F(Login, BusyPortIsReportedAsWrappedError) {
  std::string cb = begin();
  int port = std::stoi(hostOf(cb).substr(10));
  setLoginPortForTests(port);
  // The listener of the current attempt is closed first, so BeginLogin can reuse the port...
  EXPECT_TRUE(app.BeginLogin(kState).ok());
  // ...but a port held by someone else fails.
  auto other = HttpServer::listen("127.0.0.1", 0, ServerLimits{});
  ASSERT_TRUE(other.ok());
  setLoginPortForTests((*other)->port());
  auto r = app.BeginLogin(kState);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot open sign-in callback: listen tcp 127.0.0.1:", 0),
            0u);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("bind"), std::string::npos);
  (*other)->close();
}

// A URL with an explicit :443 port is refused and nothing is opened. An accepted URL is handed to
// the browser hook exactly as given.
TEST_F(Login, OpenLoginValidatesAndOpensUnchanged) {
  std::string cb = begin();
  const DeploymentSettings& d = builtInDeployment();
  std::string good = "https://" + d.googleAuthHost + "/o/oauth2/v2/auth?state=" + kState +
                     "&response_type=code&code_challenge=abc&code_challenge_method=S256"
                     "&redirect_uri=" +
                     d.apiOrigin + "/account/session/google/return";
  EXPECT_EQ(
      app.OpenLogin("https://" + d.googleAuthHost + ":443/o/oauth2/v2/auth").error().message(),
      "invalid authentication URL");
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(app.OpenLogin(good).ok());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], good);
}

// Every rule of the URL checks, one row each.
TEST(ValidateLoginURL, Table) {
  // Covers three kinds of provider URL: Google (g), Apple (a) and the hosted UI (h). Google must
  // carry code_challenge, method exactly "S256" and the API origin's google return. Apple must
  // carry form_post, a nonce and the apple return. The hosted UI must redirect to the loopback cb,
  // and its method accepts "s256" but not "plain". Only the first state value counts, and the
  // scheme's case does not matter.
  const DeploymentSettings& d = builtInDeployment();
  const std::string state(40, 'q');
  const std::string cb = "http://127.0.0.1:43827/callback";
  const std::string g = "https://" + d.googleAuthHost + "/o/oauth2/v2/auth?";
  const std::string a = "https://" + d.appleAuthHost + "/auth/authorize?";
  const std::string gOk = "state=" + state +
                          "&response_type=code&code_challenge=ch&redirect_uri=" + d.apiOrigin +
                          "/account/session/google/return";
  const std::string aOk = "state=" + state +
                          "&response_type=code&response_mode=form_post&nonce=n"
                          "&redirect_uri=" +
                          d.apiOrigin + "/account/session/apple/return";
  const std::string h = "https://pool" + d.hostedUiSuffix + "/oauth2/authorize?";
  const std::string hOk = "identity_provider=Google&redirect_uri=" + cb + "&state=" + state +
                          "&response_type=code&code_challenge=ch";
  // Which message a row expects depends on the provider and on which check fails. For example,
  // Google with state=other expects the callback message, while Google with the right state and a
  // foreign redirect expects the PKCE one.
  const char* url = "invalid authentication URL";
  const char* callback = "invalid authentication callback";
  const char* pkce = "invalid authentication callback or PKCE challenge";
  struct Case {
    std::string url;
    std::string want;  // "" = accepted
  } cases[] = {
      {g + gOk + "&code_challenge_method=S256", ""},
      {g + gOk + "&code_challenge_method=s256", pkce},
      {g + gOk, pkce},
      {g + "state=" + state +
           "&response_type=code&code_challenge=ch&code_challenge_method=S256"
           "&redirect_uri=https://evil.example/account/session/google/return",
       pkce},
      {g + "state=" + state + "&response_type=code&code_challenge_method=S256&redirect_uri=" +
           d.apiOrigin + "/account/session/google/return",
       pkce},
      {g + gOk + "&code_challenge_method=S256&state=second-ignored", ""},
      {"https://" + d.googleAuthHost + "/o/oauth2/v2/auth?state=other&response_type=code",
       callback},
      {g + "state=" + state + "&response_type=token", callback},
      {"https://" + d.googleAuthHost + "/other?state=" + state + "&response_type=code", url},
      {"HTTPS://" + d.googleAuthHost + "/o/oauth2/v2/auth?" + gOk + "&code_challenge_method=S256",
       ""},
      {"https://" + d.googleAuthHost + ":443/o/oauth2/v2/auth?" + gOk +
           "&code_challenge_method=S256",
       url},
      {"https://user@" + d.googleAuthHost + "/o/oauth2/v2/auth?" + gOk +
           "&code_challenge_method=S256",
       url},
      {"http://" + d.googleAuthHost + "/o/oauth2/v2/auth?" + gOk + "&code_challenge_method=S256",
       url},
      {"https://" + d.googleAuthHost + ".evil.example/o/oauth2/v2/auth?" + gOk, url},
      {a + aOk, ""},
      {a + "state=" + state + "&response_type=code&response_mode=query&nonce=n&redirect_uri=" +
           d.apiOrigin + "/account/session/apple/return",
       callback},
      {a + "state=" + state + "&response_type=code&response_mode=form_post&redirect_uri=" +
           d.apiOrigin + "/account/session/apple/return",
       callback},
      {a + "state=" + state + "&response_type=code&response_mode=form_post&nonce=n&redirect_uri=x",
       callback},
      {"https://" + d.appleAuthHost + "/o/oauth2/v2/auth?" + gOk + "&code_challenge_method=S256",
       url},
      {h + hOk + "&code_challenge_method=S256", ""},
      {h + hOk + "&code_challenge_method=s256", ""},
      {"https://" + hostOfOrigin(d.authOrigin) + "/oauth2/authorize?" + hOk +
           "&code_challenge_method=S256",
       ""},
      {h + "identity_provider=SignInWithApple&redirect_uri=" + cb + "&state=" + state +
           "&response_type=code&code_challenge=ch&code_challenge_method=S256",
       pkce},
      {h + "identity_provider=Google&redirect_uri=http://127.0.0.1:43827/other&state=" + state +
           "&response_type=code&code_challenge=ch&code_challenge_method=S256",
       pkce},
      {h + "identity_provider=Google&redirect_uri=" + cb +
           "&state=wrong&response_type=code"
           "&code_challenge=ch&code_challenge_method=S256",
       pkce},
      {h + "identity_provider=Google&redirect_uri=" + cb + "&state=" + state +
           "&response_type=token&code_challenge=ch&code_challenge_method=S256",
       pkce},
      {h + "identity_provider=Google&redirect_uri=" + cb + "&state=" + state +
           "&response_type=code&code_challenge_method=S256",
       pkce},
      {h + hOk + "&code_challenge_method=plain", pkce},
      {"https://pool" + d.hostedUiSuffix + "/login?" + hOk + "&code_challenge_method=S256", url},
      {"https://pool" + d.hostedUiSuffix + ":8443/oauth2/authorize?" + hOk, url},
      {"https://evil.example/oauth2/authorize?" + hOk + "&code_challenge_method=S256", url},
      {"javascript:alert(1)", url},
      {"https://" + d.googleAuthHost + "/o/oauth2/v2/auth?" + gOk + " x", url},
      {"not a url", url},
      {"", url},
  };
  for (const auto& c : cases) {
    // Arguments are the URL to check, the loopback callback URL and the state that was begun.
    Status s = validateLoginURL(c.url, cb, state);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
    }
  }
}

}  // namespace
}  // namespace pindral
