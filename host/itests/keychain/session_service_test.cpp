// Session keeping end to end: tokens issued by the local Pindral service (started by
// scripts/itest/keychain.sh), kept in gnome-keyring, refreshed, rotated and revoked against the
// service itself. A stand-in server inside the test remains only for answers the service never
// gives: a redirect, an answer cut off at the size limit, and a service that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/app/app.h"
#include "core/keychain/pindral_session.h"
#include "core/keychain/session_store.h"
#include "itests/support/local_service.h"
#include "linux/keychain/secret_keychain.h"
#include "tests/keychain/session_server.h"

namespace pindral {
namespace {

namespace service = local_service;
using namespace std::chrono_literals;

const char* const kMissing = "Pindral session unavailable (Keychain status -25300)";

class ServiceSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service::origin().empty())
        << "PINDRAL_TEST_SERVICE_ORIGIN is not set: run through scripts/itest/keychain.sh";
    linux_backend::installSecretKeychain();
    setSessionStore(std::make_shared<KeychainSessions>());
    setSessionOriginForTests(service::origin());
  }
  void TearDown() override {
    setSessionOriginForTests("");
    setSessionTimeLimitForTests(0ms);
  }

  // A new confirmed account whose first session token is kept in the keychain.
  service::Account keptAccount(const std::string& name) {
    static std::atomic<int> serial{0};
    service::Account a = service::createAccount(name + "-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(serial++) + "@example.com");
    if (a.sessionToken.empty()) return a;
    EXPECT_TRUE(app.KeepPindralSession(a.id, a.sessionToken).ok());
    return a;
  }

  // The keychain's item for the account, or the keychain's error text.
  std::string itemOf(const std::string& account) {
    auto r = keychain.get(account);
    return r.ok() ? *r : r.error().message();
  }

  // What the service says to a refresh with `token`, past the host.
  static long serviceRefreshStatus(const std::string& token) {
    return service::call("POST", "/account/session/refresh", {{"refresh_token", token}}).status;
  }

  KeychainSessions keychain;
  App app;
};

TEST_F(ServiceSessions, RefreshRotatesTheKeptTokenAndAReplayedOldTokenEndsTheSession) {
  service::Account a = keptAccount("rotation");
  ASSERT_FALSE(HasFailure());

  auto renewed = app.RefreshPindralSession(a.id);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_GT(renewed->ExpiresIn, 0);
  // The access token is the service's own: it opens the account.
  service::Reply me = service::call("GET", "/account", nullptr, renewed->AccessToken);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body.value("id", ""), a.id);

  // The service's new token is in the keychain before the call returned.
  auto rotated = keychain.get(a.id);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_TRUE(validToken(a.id, *rotated));
  EXPECT_NE(*rotated, a.sessionToken);

  // The replaced token is refused; the service takes its reuse as a copied token and ends the
  // session, so the host's next refresh meets a 401 and deletes the item.
  EXPECT_EQ(serviceRefreshStatus(a.sessionToken), 401);
  auto rejected = app.RefreshPindralSession(a.id);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "Please sign in again.");
  EXPECT_EQ(itemOf(a.id), kMissing);
}

// Without the session lock the second refresh would send the token the first one had just
// replaced, and the service would end the whole session for that reuse.
TEST_F(ServiceSessions, OverlappingRefreshesEachSendTheTokenTheOtherStored) {
  service::Account a = keptAccount("overlap");
  ASSERT_FALSE(HasFailure());
  constexpr int kCalls = 4;
  std::vector<Result<Renewed>> results(kCalls, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] { results[i] = app.RefreshPindralSession(a.id); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();

  // The session is still alive with the last stored token.
  auto after = app.RefreshPindralSession(a.id);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(service::call("GET", "/account", nullptr, after->AccessToken).status, 200);
}

TEST_F(ServiceSessions, SignOutRevokesTheSessionAtTheServiceAndDeletesTheItem) {
  service::Account a = keptAccount("signout");
  ASSERT_FALSE(HasFailure());
  auto renewed = app.RefreshPindralSession(a.id);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  std::string kept = itemOf(a.id);

  ASSERT_TRUE(app.ForgetPindralSession(a.id).ok());
  EXPECT_EQ(itemOf(a.id), kMissing);
  // The service no longer knows the session: neither its token nor its access token work.
  EXPECT_EQ(serviceRefreshStatus(kept), 401);
  EXPECT_EQ(service::call("GET", "/account", nullptr, renewed->AccessToken).status, 401);
  auto again = app.RefreshPindralSession(a.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Please sign in again.");
}

TEST_F(ServiceSessions, AnotherAccountsTokenIsNeitherKeptNorSent) {
  service::Account a = keptAccount("owner");
  service::Account b = keptAccount("other");
  ASSERT_FALSE(HasFailure());
  std::string bToken = itemOf(b.id);

  auto kept = app.KeepPindralSession(a.id, bToken);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "invalid Pindral session");
  EXPECT_EQ(itemOf(a.id), a.sessionToken);

  // Found under the wrong account (written past the host's checks), it counts as no token.
  ASSERT_TRUE(keychain.set(a.id, bToken).ok());
  auto refreshed = app.RefreshPindralSession(a.id);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().message(), "Please sign in again.");
  ASSERT_TRUE(app.ForgetPindralSession(a.id).ok());
  EXPECT_EQ(itemOf(a.id), kMissing);
  // B's session was never presented to the service by A's calls, so it is still current.
  EXPECT_EQ(serviceRefreshStatus(bToken), 200);
}

TEST_F(ServiceSessions, SignOutWhileTheServiceIsUnreachableStillDeletesTheItem) {
  service::Account a = keptAccount("offline");
  ASSERT_FALSE(HasFailure());
  setSessionOriginForTests("http://127.0.0.1:1");
  EXPECT_TRUE(app.ForgetPindralSession(a.id).ok());
  EXPECT_EQ(itemOf(a.id), kMissing);
  // The service never heard of the sign-out.
  EXPECT_EQ(serviceRefreshStatus(a.sessionToken), 200);
}

// A loopback port that completes connections but never reads or answers them.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers the service never gives leave the kept token as it was; the service still takes it.
TEST_F(ServiceSessions, RedirectCutOffAndStalledAnswersKeepTheToken) {
  service::Account a = keptAccount("standin");
  ASSERT_FALSE(HasFailure());
  const std::string notCompleted = "Pindral sign-in could not be completed. Please try again.";
  {
    SessionServer standIn([](const Request&) {
      Response r;
      r.status = 302;
      r.headers.set("Location", service::origin() + "/account/session/refresh");
      return r;
    });
    auto redirected = app.RefreshPindralSession(a.id);
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.error().message(),
              "Pindral sign-in could not be completed (status 302). Please try again.");
    EXPECT_EQ(standIn.requests().size(), 1u);

    // A well-formed answer that runs past 16,384 bytes is cut there and cannot be read.
    standIn.setHandler([&a](const Request&) {
      return SessionServer::json(200, {{"access_token", std::string(20000, 'a')},
                                       {"expires_in", 900},
                                       {"refresh_token", a.sessionToken}});
    });
    auto cutOff = app.RefreshPindralSession(a.id);
    ASSERT_FALSE(cutOff.ok());
    EXPECT_EQ(cutOff.error().message(), notCompleted);
  }
  {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    setSessionOriginForTests("http://127.0.0.1:" + std::to_string(silent.port()));
    setSessionTimeLimitForTests(300ms);
    auto stalled = app.RefreshPindralSession(a.id);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().message(),
              "Pindral could not be reached. Check the connection and try again.");
  }
  EXPECT_EQ(itemOf(a.id), a.sessionToken);
  setSessionOriginForTests(service::origin());
  auto renewed = app.RefreshPindralSession(a.id);
  EXPECT_TRUE(renewed.ok()) << renewed.error().message();
}

}  // namespace
}  // namespace pindral
