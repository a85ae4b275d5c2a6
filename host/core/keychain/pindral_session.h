// Session keeping: the long-lived session token of each account stays in the keychain, and the
// host alone talks to the service's session endpoints with it. The page hands the token over once
// (KeepPindralSession) and from then on asks for short-lived access tokens
// (RefreshPindralSession); every refresh rotates the stored token. One session lock serialises
// every keep, refresh and forget, across the network request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/bindings.h"
#include "core/base/result.h"

namespace pindral {

// What a refresh gives the page.
struct Renewed {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};
Json encodeResult(const Renewed& r);
inline std::string bindingTypeName(TypeTag<Renewed>) { return "renewed"; }

// A refresh answer as read from the service.
struct RefreshAnswer {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;
};

// True when `account` is a lower-case UUID, `token` has the session-token form and belongs to it.
bool validAccount(const std::string& account);
bool validToken(const std::string& account, const std::string& token);

struct PostOutcome {
  int status = 0;
  std::optional<Error> error;
};

// POSTs `body` as JSON to the session endpoint `name` with the one session HTTP client (15 seconds
// in all, redirects never followed). When `answer` is given, a 200 answer's first JSON value
// (within its first 16,384 bytes) is decoded into it.
PostOutcome postSession(const std::string& name, const Json& body, RefreshAnswer* answer);

// The origin the session endpoints live on: the deployment's apiOrigin, unless a test points
// them at its own server.
std::string sessionOrigin();
void setSessionOriginForTests(std::string origin);  // "" restores the deployment's

// Shortens the session client's total limit so that tests of a stalled service end quickly;
// zero restores the 15 seconds.
void setSessionTimeLimitForTests(std::chrono::milliseconds limit);

}  // namespace pindral
