// Browser sign-in: the provider's page opens in the default browser and answers on a loopback
// HTTP server of the app. One attempt at a time: BeginLogin opens the server, OpenLogin opens a
// validated authorization URL, WaitForLogin hands over the code (or the refusal), CancelLogin
// ends the attempt. An attempt also ends after 300 seconds, timed on the main queue.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/main_queue.h"
#include "core/base/result.h"
#include "core/keychain/http_server.h"

namespace pindral {

class App;

inline constexpr int kLoginPort = 43827;
inline constexpr Duration kLoginLifetime = std::chrono::seconds(300);

struct LoginResult {
  std::string code;
  std::optional<Error> err;
};

struct LoginAttempt {
  std::string callback;  // "http://127.0.0.1:43827/callback"
  std::string host;      // the Host header a callback must carry
  std::string state;
  std::shared_ptr<HttpServer> server;
  TimerId timer = 0;  // under App::mu

  // The one-slot result queue and the done signal, under `mu`; `cv` wakes WaitForLogin.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LoginResult> result;
  bool done = false;

  // The callback handler's record: its lock serialises callbacks so exactly one is accepted.
  std::mutex handlerMu;
  bool received = false;
};

// Ends `attempt` if it is still the current one of `app`: clears App::login, raises done and
// closes the server (outside App::mu). Otherwise does nothing.
void cancelAttempt(App& app, const std::shared_ptr<LoginAttempt>& attempt);

// Checks an authorization URL against the attempt's callback and state; the error is the page's
// message.
Status validateLoginURL(const std::string& url, const std::string& callback,
                        const std::string& state);

// The callback handler of one attempt (exposed for tests that call it without a socket).
Response handleLoginCallback(LoginAttempt& attempt, const Request& request);

// Tests listen on a free port instead of 43827 so that parallel test programs never collide;
// 0 picks one, kLoginPort restores the real port.
void setLoginPortForTests(int port);

}  // namespace pindral
