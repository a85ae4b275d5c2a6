/*
 * Tests Pindral session keeping: validToken's format check, the sign-in path read from
 * PINDRAL_SIGN_IN, and the App calls that keep, refresh and forget a per-account refresh token in
 * the keychain. Keychain state lives in scope.fake, which fixture tests seed with store() and read
 * back with stored(). A SessionServer made inside a test records requests and points session
 * traffic at its loopback port until it is destroyed. The refresh tests check which answers
 * rotate, keep or delete the stored token, which error text comes back, that redirects are not
 * followed, and that concurrent refreshes run one after the other. The last test checks the
 * registered bindings.
 */
#include "core/keychain/pindral_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/base/tracked_tasks.h"
#include "tests/keychain/keychain_fixture.h"
#include "tests/keychain/session_server.h"

namespace pindral {
namespace {

// Lower-case account identifiers; the tables expect the upper-case spelling of kAccount to be
// rejected, so case matters when matching a token to its account.
const std::string kAccount = "0b6f2a52-8a7e-4c1b-9d3e-2f4a5b6c7d8e";
const std::string kOther = "9c1d7e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// Builds a token as account, dot, fixed middle segment, dot, then 43 copies of fill; tests vary
// fill ('A', 'B', 'C') to tell successive tokens apart, and the table below accepts only a tail of
// exactly 43 characters.
std::string tokenOf(const std::string& account, char fill) {
  return account + ".5e0c2d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6." + std::string(43, fill);
}

TEST(ValidToken, Table) {
  const std::string good = tokenOf(kAccount, 'A');
  struct Case {
    std::string account, token;
    bool want;
  } cases[] = {
      {kAccount, good, true},
      {kAccount, tokenOf(kAccount, '_'), true},
      {kAccount, tokenOf(kOther, 'A'), false},                // another account's token
      {"0B6F2A52-8A7E-4C1B-9D3E-2F4A5B6C7D8E", good, false},  // upper-case account
      {kAccount, good + "A", false},                          // 44 characters
      {kAccount, good.substr(0, good.size() - 1), false},     // 42 characters
      {kAccount, kAccount + ".5e0c2d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6." + std::string(43, '+'),
       false},  // not URL-safe Base64
      {kAccount, good + "\n", false},
      {kAccount.substr(0, 35), good, false},
  };
  // Streaming the account and token into the failure message identifies which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(validToken(c.account, c.token), c.want) << c.account << " " << c.token;
  }
}

TEST(SignInPath, TrimsAndAcceptsOnlyTheTwoNames) {
  App app;
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{" pindral ", "pindral"},
               {"cognito", "cognito"},
               {"\tcognito\n", "cognito"},
               {"Pindral", ""},
               {"", ""},
               {"pindral x", ""}};
  // Overwrite flag 1 replaces the previous row's value; the rows show surrounding whitespace is
  // trimmed, while case and inner text must match exactly.
  for (const auto& c : cases) {
    setenv("PINDRAL_SIGN_IN", c.value, 1);
    EXPECT_EQ(app.SignInPath(), c.want) << "'" << c.value << "'";
  }
  // With the variable unset, SignInPath is expected to give the same empty string as for a
  // rejected value.
  unsetenv("PINDRAL_SIGN_IN");
  EXPECT_EQ(app.SignInPath(), "");
}

// scope is declared before app, so it is constructed first and destroyed last, around the App's
// whole life.
class SessionKeeping : public ::testing::Test {
 protected:
  // Writes straight into scope.fake's session map, bypassing App, so the test decides exactly what
  // a refresh or forget will read.
  void store(const std::string& account, const std::string& token) {
    scope.fake->sessions[account] = FakeKeychain::Item{"Pindral sign-in", token};
  }
  std::string stored(const std::string& account) {
    auto it = scope.fake->sessions.find(account);
    return it == scope.fake->sessions.end() ? "<none>" : it->second.data;
  }
  FakeKeychainScope scope;
  App app;
};

TEST_F(SessionKeeping, KeepStoresOnlyAValidTokenOfTheAccount) {
  EXPECT_EQ(app.KeepPindralSession(kAccount, tokenOf(kOther, 'A')).error().message(),
            "invalid Pindral session");
  EXPECT_EQ(app.KeepPindralSession("0B6F2A52-8A7E-4C1B-9D3E-2F4A5B6C7D8E", tokenOf(kAccount, 'A'))
                .error()
                .message(),
            "invalid Pindral session");
  // Both rejected calls fail before any keychain access, so the call counter is still zero.
  EXPECT_EQ(scope.fake->calls, 0);
  ASSERT_TRUE(app.KeepPindralSession(kAccount, tokenOf(kAccount, 'A')).ok());
  EXPECT_EQ(stored(kAccount), tokenOf(kAccount, 'A'));
  // From here every write fails with kKeychainLocked, and the error text is expected to carry the
  // numeric Keychain status.
  scope.fake->failWrites = kKeychainLocked;
  EXPECT_EQ(app.KeepPindralSession(kAccount, tokenOf(kAccount, 'B')).error().message(),
            "Pindral session could not be kept (Keychain status -25308)");
}

TEST_F(SessionKeeping, RefreshRotatesTheStoredTokenAndReturnsOnlyTheAccessToken) {
  store(kAccount, tokenOf(kAccount, 'A'));
  SessionServer server([&](const Request&) {
    return SessionServer::json(
        200,
        {{"access_token", "at-1"}, {"expires_in", 900}, {"refresh_token", tokenOf(kAccount, 'B')}});
  });
  // The server hands out a 'B' refresh token; the encoded result must hold only access_token and
  // expires_in, while the keychain now holds the 'B' token.
  auto got = app.RefreshPindralSession(kAccount);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(encodeResult(*got), (Json{{"access_token", "at-1"}, {"expires_in", 900}}));
  EXPECT_EQ(stored(kAccount), tokenOf(kAccount, 'B'));

  // Exactly one JSON POST is expected, carrying the old 'A' token that was stored before the call.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/account/session/refresh");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(reqs[0].body), (Json{{"refresh_token", tokenOf(kAccount, 'A')}}));
}

TEST_F(SessionKeeping, RefreshWithoutAUsableStoredTokenSendsNothing) {
  SessionServer server([](const Request&) { return SessionServer::json(500, {}); });
  const std::string cases[] = {"<none>", "<locked>", "<other account>", "<malformed>"};
  for (const auto& c : cases) {
    // Each case starts from an empty map and no forced status, so one case's setup cannot leak
    // into the next.
    scope.fake->sessions.clear();
    scope.fake->forced.reset();
    if (c == "<locked>") scope.fake->forced = kKeychainLocked;
    if (c == "<other account>") store(kAccount, tokenOf(kOther, 'A'));
    if (c == "<malformed>") store(kAccount, "garbage");
    auto got = app.RefreshPindralSession(kAccount);
    ASSERT_FALSE(got.ok()) << c;
    EXPECT_EQ(got.error().message(), "Please sign in again.") << c;
  }
  // The malformed value from the last case is still stored: an unusable token is reported but not
  // deleted.
  EXPECT_EQ(stored(kAccount), "garbage");  // left in place
  auto bad = app.RefreshPindralSession("not-an-account");
  EXPECT_EQ(bad.error().message(), "Please sign in again.");
  // The handler would answer 500, but no case reaches it; the empty request list shows every
  // failure was decided before sending.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionKeeping, RefreshAnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // error text; empty for success
    bool deleted;
  };
  // next is the rotated token the server offers; same is stored before each case, so an unchanged
  // keychain means stored() still equals same.
  const std::string next = tokenOf(kAccount, 'B');
  const std::string same = tokenOf(kAccount, 'A');
  const char* notCompleted = "Pindral sign-in could not be completed. Please try again.";
  // Per the rows, only the 401 answer deletes the token and gives the sign-in-again text; a
  // non-2xx status is quoted in the message, while malformed, mistyped, empty or zero fields,
  // another account's token and the 17000-character padded body all give notCompleted. A repeated
  // old token and extra keys with trailing data still succeed.
  const Case cases[] = {
      {"rejected", 401, "{}", "Please sign in again.", true},
      {"server error", 500, R"({"error":"boom"})",
       "Pindral sign-in could not be completed (status 500). Please try again.", false},
      {"bad json", 200, "{", notCompleted, false},
      {"wrong type", 200,
       R"({"access_token":"a","expires_in":"900","refresh_token":")" + next + "\"}", notCompleted,
       false},
      {"empty access token", 200,
       R"({"access_token":"","expires_in":900,"refresh_token":")" + next + "\"}", notCompleted,
       false},
      {"zero lifetime", 200,
       R"({"access_token":"a","expires_in":0,"refresh_token":")" + next + "\"}", notCompleted,
       false},
      {"token of another account", 200,
       R"({"access_token":"a","expires_in":9,"refresh_token":")" + tokenOf(kOther, 'B') + "\"}",
       notCompleted, false},
      {"old token repeated", 200,
       R"({"access_token":"a","expires_in":9,"refresh_token":")" + same + "\"}", "", false},
      {"extra keys and trailing data", 200,
       R"({"x":[1,2],"access_token":"a","expires_in":9,"refresh_token":")" + next + "\"} junk", "",
       false},
      {"cut off at the limit", 200,
       R"({"access_token":"a","expires_in":9,"pad":")" + std::string(17000, 'p') + "\"}",
       notCompleted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope.fake->sessions.clear();
    store(kAccount, same);
    // A new server per case resets the request log and repoints session traffic; it is destroyed
    // at the end of each iteration, which clears the origin again.
    SessionServer server([&](const Request&) {
      Response r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto got = app.RefreshPindralSession(kAccount);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->AccessToken, "a");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
    std::string now = stored(kAccount);
    if (c.deleted) {
      EXPECT_EQ(now, "<none>");
    } else if (c.want.empty()) {
      EXPECT_NE(now, "<none>");
    } else {
      EXPECT_EQ(now, same);
    }
  }
}

TEST_F(SessionKeeping, RedirectIsReportedWithItsStatusAndNotFollowed) {
  store(kAccount, tokenOf(kAccount, 'A'));
  SessionServer server([](const Request& req) {
    if (req.path == "/elsewhere") return SessionServer::json(200, {{"access_token", "x"}});
    Response r;
    r.status = 302;
    r.headers.set("Location", "/elsewhere");
    return r;
  });
  auto got = app.RefreshPindralSession(kAccount);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Pindral sign-in could not be completed (status 302). Please try again.");
  // Only the 302 request reached the server; following the redirect would have added a second
  // request for /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SessionKeeping, UnreachableServiceKeepsTheToken) {
  store(kAccount, tokenOf(kAccount, 'A'));
  int port;
  {
    SessionServer gone([](const Request&) { return Response{}; });
    port = gone.port();
  }
  // Set after gone is destroyed, because SessionServer's destructor clears the origin.
  setSessionOriginForTests("http://127.0.0.1:" + std::to_string(port));
  auto got = app.RefreshPindralSession(kAccount);
  // Cleared before the assertions, so a failing ASSERT cannot leave later tests pointed at the
  // dead port.
  setSessionOriginForTests("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Pindral could not be reached. Check the connection and try again.");
  EXPECT_EQ(stored(kAccount), tokenOf(kAccount, 'A'));
}

TEST_F(SessionKeeping, NewTokenThatCannotBeStoredGivesTheKeychainError) {
  store(kAccount, tokenOf(kAccount, 'A'));
  SessionServer server([&](const Request&) {
    return SessionServer::json(
        200, {{"access_token", "a"}, {"expires_in", 5}, {"refresh_token", tokenOf(kAccount, 'B')}});
  });
  // The server accepts the refresh but the new token cannot be written; the kKeychainInternal
  // status must come back as an error rather than success.
  scope.fake->failWrites = kKeychainInternal;
  auto got = app.RefreshPindralSession(kAccount);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Pindral session could not be kept (Keychain status -2070)");
}

TEST_F(SessionKeeping, ConcurrentRefreshesRunOneAfterTheOtherWithTheRotatedToken) {
  store(kAccount, tokenOf(kAccount, 'A'));
  // inFlight counts handlers running at once, and maxInFlight keeps the highest count seen; served
  // numbers the answers, so the first gets fill 'B' and the second 'C'.
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<int> served{0};
  SessionServer server([&](const Request& req) {
    int now = ++inFlight;
    int prev = maxInFlight.load();
    // compare_exchange_weak reloads prev when it fails, so the loop ends once maxInFlight is at
    // least now.
    while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen any overlap
    char fill = static_cast<char>('B' + served++);
    --inFlight;
    return SessionServer::json(200, {{"access_token", std::string("at-") + fill},
                                     {"expires_in", 60},
                                     {"refresh_token", tokenOf(kAccount, fill)}});
  });
  std::thread t1([&] { EXPECT_TRUE(app.RefreshPindralSession(kAccount).ok()); });
  std::thread t2([&] { EXPECT_TRUE(app.RefreshPindralSession(kAccount).ok()); });
  t1.join();
  t2.join();
  // A maximum of 1 means the two refreshes never overlapped at the server.
  EXPECT_EQ(maxInFlight.load(), 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request must send the 'B' token saved by the first refresh, ending with 'C' stored;
  // overlapping refreshes would both have sent 'A'.
  EXPECT_EQ(Json::parse(reqs[0].body)["refresh_token"], tokenOf(kAccount, 'A'));
  EXPECT_EQ(Json::parse(reqs[1].body)["refresh_token"], tokenOf(kAccount, 'B'));
  EXPECT_EQ(stored(kAccount), tokenOf(kAccount, 'C'));
}

TEST_F(SessionKeeping, ForgetRevokesThenDeletesEvenWhenTheServiceFails) {
  // Status 0 is the offline round: no server is made and the origin points at loopback port 1.
  for (int status : {200, 500, 0}) {
    SCOPED_TRACE(status);
    store(kAccount, tokenOf(kAccount, 'A'));
    std::unique_ptr<SessionServer> server;
    if (status != 0) {
      server = std::make_unique<SessionServer>([&](const Request&) {
        return SessionServer::json(status, {{"error", "x"}});
      });
    } else {
      setSessionOriginForTests("http://127.0.0.1:1");  // nothing listens there: offline
    }
    // Forget succeeds in every round and the token is gone afterwards, whatever the service
    // answered.
    EXPECT_TRUE(app.ForgetPindralSession(kAccount).ok());
    EXPECT_EQ(stored(kAccount), "<none>");
    if (server) {
      auto reqs = server->requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, "/account/session/logout");
      EXPECT_EQ(Json::parse(reqs[0].body), (Json{{"refresh_token", tokenOf(kAccount, 'A')}}));
    }
    // Reset each round, since in the offline round no SessionServer destructor clears the origin.
    setSessionOriginForTests("");
  }
}

TEST_F(SessionKeeping, ForgetOfAnotherAccountsTokenDeletesWithoutSending) {
  store(kAccount, tokenOf(kOther, 'A'));
  SessionServer server([](const Request&) { return SessionServer::json(200, {}); });
  // The stored token belongs to kOther, so nothing is sent to logout, yet the entry is still
  // deleted.
  EXPECT_TRUE(app.ForgetPindralSession(kAccount).ok());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stored(kAccount), "<none>");
  // An account string of the wrong shape is refused with its own message before the keychain is
  // read.
  EXPECT_EQ(app.ForgetPindralSession("nope").error().message(), "invalid Pindral account");
  // forced makes keychain access fail, and removal then reports the Keychain status.
  scope.fake->forced = kKeychainLocked;
  EXPECT_EQ(app.ForgetPindralSession(kAccount).error().message(),
            "Pindral session could not be removed (Keychain status -25308)");
}

}  // namespace
}  // namespace pindral

namespace pindral {
namespace {

// Registers every binding into a fresh table, checks each expected name is present, and checks
// that argument decoding refuses a wrong JSON type.
TEST(KeychainBindings, AreRegisteredAndDecodeStrictly) {
  FakeKeychainScope scope;
  App app;
  Bindings b;
  registerAllBindings(b, app);
  for (const char* name :
       {"BeginLogin", "OpenLogin", "WaitForLogin", "CancelLogin", "KeepPindralSession",
        "RefreshPindralSession", "ForgetPindralSession", "SignInPath", "GetLocalEncryptionKey"}) {
    EXPECT_TRUE(b.has(name)) << name;
  }
  // 5 is a number where the token string is required, so the call must fail.
  EXPECT_FALSE(b.call("KeepPindralSession", Json::array({kAccount, 5}), Caller{}).ok());
  auto kept =
      b.call("KeepPindralSession", Json::array({kAccount, tokenOf(kAccount, 'A')}), Caller{});
  EXPECT_TRUE(kept.ok());
  EXPECT_EQ(scope.fake->sessions.at(kAccount).data, tokenOf(kAccount, 'A'));
  auto key = b.call("GetLocalEncryptionKey", Json::array({false}), Caller{});
  ASSERT_TRUE(key.ok());
  // The local encryption key comes back as a 44-character string.
  EXPECT_EQ(key->get<std::string>().size(), 44u);
}

}  // namespace
}  // namespace pindral
