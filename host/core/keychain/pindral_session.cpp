/*
 * Keeps, refreshes and forgets each account's session token for the page. Each App entry validates
 * its input, asks the keychain to unlock, and then holds g_sessionMu across the store read, the
 * network request and the store write, so two refreshes cannot both send and rotate the same
 * stored token. postSession builds one libcurl request per call against sessionOrigin() and
 * streams the answer into a capped BodySink through collect. decodeRefreshAnswer turns a 200 body
 * into a RefreshAnswer. The binding registration exposes the entries to the page by name.
 */
#include "core/keychain/pindral_session.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/config/deployment.h"
#include "core/keychain/session_store.h"
#include "platform/keychain.h"

namespace pindral {
namespace {

// The texts the page sees: kSignInAgain means the stored token is gone or unusable, kUnreachable
// that no HTTP answer arrived, and kNotCompleted that an answer arrived but could not be used.
const char* const kSignInAgain = "Please sign in again.";
const char* const kUnreachable =
    "Pindral could not be reached. Check the connection and try again.";
const char* const kNotCompleted = "Pindral sign-in could not be completed. Please try again.";

// The header promises these same 15 seconds and 16,384 bytes, so the two must change together.
constexpr long kRequestLimitMs = 15000;
constexpr std::size_t kMaxAnswerBytes = 16384;

// Compiled once at start-up.
const RE2 kAccountPattern("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");
// The first group captures the leading UUID so validToken can compare it with the account; the
// rest of the token is checked only for its form.
const RE2 kTokenPattern(
    "^([0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12})\\.[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}"
    "\\.[A-Za-z0-9_-]{43}$");

// Serialises every read, write and delete of kept tokens and every refresh and sign-out.
std::mutex g_sessionMu;

// Test overrides: an empty origin means the deployment's apiOrigin and a zero limit means
// kRequestLimitMs. The limit is atomic so postSession can read it without a lock.
std::mutex g_originMu;
std::string g_originOverride;
std::atomic<long> g_limitOverrideMs{0};

// Used only as a function-local static in postSession, so curl_global_init runs once, on the first
// request, under C++'s thread-safe static initialisation.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// wanted is false when the caller passed no answer; stoppedOnPurpose lets postSession tell a write
// error that collect caused apart from a real transfer failure.
struct BodySink {
  bool wanted = false;
  bool stoppedOnPurpose = false;
  std::string data;
};

// Runs on the calling thread inside curl_easy_perform. Keeps at most kMaxAnswerBytes and stops
// the transfer after that (or at once when the body is not wanted).
size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  // Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR, so a body
  // nobody will decode is not read.
  if (!sink->wanted) {
    sink->stoppedOnPurpose = true;
    return 0;
  }
  // Example: with 16,380 bytes held and a 10-byte chunk, room is 4, so four bytes are kept and 0
  // is returned. A chunk that exactly fills the buffer is accepted whole, and the next chunk then
  // finds room 0.
  size_t room = kMaxAnswerBytes - sink->data.size();
  sink->data.append(ptr, n < room ? n : room);
  if (n >= room) {
    sink->stoppedOnPurpose = true;
    return n == room ? n : 0;
  }
  return n;
}

// Reads one JSON value from the start of the body; keys the record lacks are ignored, a key of
// the wrong type fails, null leaves a field as it is.
bool decodeRefreshAnswer(const std::string& body, RefreshAnswer& out) {
  Json j;
  std::istringstream in(body);
  try {
    in >> j;
  } catch (const Json::exception&) {
    return false;
  }
  // A literal null body decodes with every field at its default, and RefreshPindralSession then
  // rejects it because AccessToken is empty.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto text = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!text("access_token", out.AccessToken) || !text("refresh_token", out.RefreshToken)) {
    return false;
  }
  // A floating-point lifetime such as 3600.0 falls to the last branch and fails rather than being
  // truncated.
  auto it = j.find("expires_in");
  if (it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.ExpiresIn = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out.ExpiresIn = static_cast<std::int64_t>(v);
    } else {
      return false;
    }
  }
  return true;
}

// An empty or all-whitespace string gives ""; otherwise both ends are stripped, e.g. "\tabc \n"
// becomes "abc".
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Each lambda ignores the Caller and captures app by reference, so app must outlive the bindings.
const BindingRegistration kReg([](Bindings& b, App& app) {
  b.add("KeepPindralSession", [&app](const Caller&, std::string account, std::string token) {
    return app.KeepPindralSession(account, token);
  });
  b.add("RefreshPindralSession",
        [&app](const Caller&, std::string account) { return app.RefreshPindralSession(account); });
  b.add("ForgetPindralSession",
        [&app](const Caller&, std::string account) { return app.ForgetPindralSession(account); });
  b.add("SignInPath", [&app](const Caller&) { return app.SignInPath(); });
});

}  // namespace

// Only the access token and its lifetime reach the page; the rotated refresh token stays in the
// host.
Json encodeResult(const Renewed& r) {
  return Json{{"access_token", r.AccessToken}, {"expires_in", r.ExpiresIn}};
}

bool validAccount(const std::string& account) { return RE2::FullMatch(account, kAccountPattern); }

// Because the token's leading UUID must equal the account, a token belonging to one account is
// refused for any other.
bool validToken(const std::string& account, const std::string& token) {
  std::string owner;
  return validAccount(account) && RE2::FullMatch(token, kTokenPattern, &owner) && owner == account;
}

std::string sessionOrigin() {
  std::lock_guard<std::mutex> lock(g_originMu);
  return g_originOverride.empty() ? builtInDeployment().apiOrigin : g_originOverride;
}

void setSessionOriginForTests(std::string origin) {
  std::lock_guard<std::mutex> lock(g_originMu);
  g_originOverride = std::move(origin);
}

void setSessionTimeLimitForTests(std::chrono::milliseconds limit) {
  g_limitOverrideMs.store(static_cast<long>(limit.count()));
}

// Possible outcomes: status 0 with kUnreachable when no HTTP answer arrived, 200 with no error,
// 200 with kNotCompleted when the body would not decode, or the server's status with an error
// quoting it. The handle and header list are freed by their unique_ptrs on every return.
PostOutcome postSession(const std::string& name, const Json& body, RefreshAnswer* answer) {
  static CurlGlobal global;
  std::string url = sessionOrigin() + "/account/session/" + name;
  std::string payload = body.dump();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {0, Error(kUnreachable)};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  BodySink sink;
  sink.wanted = answer != nullptr;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so payload must outlive curl_easy_perform, as it does here.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // One limit covers connecting, sending and reading the answer; redirects are answers.
  long limitOverride = g_limitOverrideMs.load();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitOverride > 0 ? limitOverride : kRequestLimitMs);
  // With redirects not followed, a 3xx comes back as its own status and is reported as not
  // completed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without NOSIGNAL, libcurl may use signals for its timeouts, which a multi-threaded process
  // cannot allow.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Stopping the body on purpose is not a failed request; anything else before an answer is.
  bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.stoppedOnPurpose);
  // status stays 0 when no response line was read, and that case counts as unreachable even after
  // CURLE_OK.
  if (!answered || status == 0) return {0, Error(kUnreachable)};

  if (status == 200) {
    if (answer == nullptr) return {200, std::nullopt};
    RefreshAnswer decoded;
    if (!decodeRefreshAnswer(sink.data, decoded)) return {200, Error(kNotCompleted)};
    *answer = std::move(decoded);
    return {200, std::nullopt};
  }
  return {static_cast<int>(status), Error("Pindral sign-in could not be completed (status " +
                                          std::to_string(status) + "). Please try again.")};
}

// Validation comes before the unlock, so a malformed call raises no keychain prompt. The unlock
// comes before g_sessionMu is taken, so a caller waiting on the prompt does not hold the session
// lock.
Status App::KeepPindralSession(const std::string& account, const std::string& token) {
  if (!validToken(account, token)) return Error("invalid Pindral session");
  unlockKeychainIfLocked();
  std::lock_guard<std::mutex> lock(g_sessionMu);
  return sessionStore()->set(account, token);
}

// Example: the service answers 200 with a new token for the same account and expires_in 3600, so
// the store is overwritten and Renewed{access, 3600} is returned.
Result<Renewed> App::RefreshPindralSession(const std::string& account) {
  if (!validAccount(account)) return Error(kSignInAgain);
  unlockKeychainIfLocked();
  std::lock_guard<std::mutex> lock(g_sessionMu);
  std::shared_ptr<SessionStore> store = sessionStore();
  Result<std::string> stored = store->get(account);
  if (!stored.ok() || !validToken(account, *stored)) return Error(kSignInAgain);

  RefreshAnswer answer;
  PostOutcome out = postSession("refresh", Json{{"refresh_token", *stored}}, &answer);
  // This is checked before out.error, which a 401 also sets. Only a 401 drops the stored token;
  // later calls then fail at the store read without contacting the service.
  if (out.status == 401) {
    (void)store->remove(account);
    return Error(kSignInAgain);
  }
  if (out.error) return *out.error;
  // Nothing is stored unless the answer carries a rotated token belonging to this account.
  if (answer.AccessToken.empty() || answer.ExpiresIn <= 0 ||
      !validToken(account, answer.RefreshToken)) {
    return Error(kNotCompleted);
  }
  Status kept = store->set(account, answer.RefreshToken);
  if (!kept.ok()) return kept.error();
  return Renewed{answer.AccessToken, answer.ExpiresIn};
}

// The sign-out request goes out only for a well-formed stored token. The local item is removed in
// every case, and the caller gets the result of that removal.
Status App::ForgetPindralSession(const std::string& account) {
  if (!validAccount(account)) return Error("invalid Pindral account");
  unlockKeychainIfLocked();
  std::lock_guard<std::mutex> lock(g_sessionMu);
  std::shared_ptr<SessionStore> store = sessionStore();
  Result<std::string> stored = store->get(account);
  if (stored.ok() && validToken(account, *stored)) {
    // The outcome of the sign-out request does not matter: the local token goes either way.
    (void)postSession("logout", Json{{"refresh_token", *stored}}, nullptr);
  }
  return store->remove(account);
}

// The variable is read again on each call. Only the two accepted names pass after trimming; an
// unset or other value gives "".
std::string App::SignInPath() {
  const char* raw = std::getenv("PINDRAL_SIGN_IN");
  std::string value = trimSpace(raw ? raw : "");
  return value == "cognito" || value == "pindral" ? value : "";
}

}  // namespace pindral
