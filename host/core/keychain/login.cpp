/*
 * Runs one browser sign-in at a time for the App. BeginLogin opens a loopback HttpServer and
 * stores a LoginAttempt in App::login. OpenLogin checks the provider URL with validateLoginURL
 * before handing it to the browser. The server's handler routes /callback requests to
 * handleLoginCallback, which puts one code or refusal into the attempt's one-slot result, and
 * WaitForLogin blocks until that result arrives or the attempt is marked done. cancelAttempt is
 * where an attempt ends, whether by CancelLogin, a new BeginLogin or the lifetime timer; it acts
 * only on the attempt that is still current, so a stale timer or a repeated cancel does nothing.
 */
#include "core/keychain/login.h"

#include <strings.h>

#include <atomic>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/config/deployment.h"
#include "core/keychain/login_callback.h"

namespace pindral {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kExpired = "sign-in expired; please try again";
constexpr const char* kRefused = "Sign-in was cancelled or rejected";
constexpr const char* kBadURL = "invalid authentication URL";
constexpr const char* kBadCallback = "invalid authentication callback";
constexpr const char* kBadPKCE = "invalid authentication callback or PKCE challenge";

// The port BeginLogin listens on. It is atomic because setLoginPortForTests stores it while
// BeginLogin may read it on another thread.
std::atomic<int> g_port{kLoginPort};

// The parts of a URL the checks look at. Parsing is strict: anything a browser might read
// differently from us (spaces, control characters, bad escapes, a backslash) fails.
struct ParsedURL {
  std::string scheme, userinfo, host, port, path, query;
  bool hasUserinfo = false;
};

bool parseURL(const std::string& url, ParsedURL& out) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  out.scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(out.scheme[0]))) return false;
  for (char& c : out.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string rest = url.substr(colon + 1);
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  std::size_t q = rest.find('?');
  if (q != std::string::npos) {
    out.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string rawPath = rest;
  // Only text that starts with "//" after the scheme has an authority. Without one, the host stays
  // empty and so cannot equal any configured host.
  if (rest.rfind("//", 0) == 0) {
    std::size_t slash = rest.find('/', 2);
    std::string authority =
        rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rawPath = slash == std::string::npos ? "" : rest.substr(slash);
    // The last '@' is taken, so an '@' inside the userinfo cannot hide the host: "a@b@c" gives
    // userinfo "a@b" and host "c".
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      out.hasUserinfo = true;
      out.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    std::size_t portColon = authority.rfind(':');
    // A ':' followed later by a ']' lies inside a bracketed IPv6 literal, so it does not start a
    // port.
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
      out.port = authority.substr(portColon + 1);
      authority.resize(portColon);
      if (out.port.find_first_not_of("0123456789") != std::string::npos) return false;
    }
    if (authority.find('%') != std::string::npos) return false;
    out.host = authority;
  }
  return decodePath(rawPath, out.path);
}

std::string query(const ParsedURL& u, const char* name) {
  return firstQueryValue(u.query, name, nullptr);
}

// Host of an origin such as the configured authOrigin, without a port. The result is empty when
// the origin does not parse.
std::string hostOf(const std::string& origin) {
  ParsedURL u;
  return parseURL(origin, u) ? u.host.substr(0, u.host.find(':')) : std::string();
}

// An empty suffix never matches, so an unset hostedUiSuffix admits no host.
bool endsWith(const std::string& s, const std::string& suffix) {
  return !suffix.empty() && s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Authorization URLs made by the service for its Google and Apple sign-in.
Status validatePindralLogin(const ParsedURL& u, const std::string& state) {
  // State and response_type=code are checked before the host, so a mismatch there gives
  // kBadCallback for either provider. A googleAuthHost URL must redirect to the service's own
  // Google return path and carry an S256 PKCE challenge. An appleAuthHost URL must redirect to the
  // Apple return path, use form_post and carry a nonce. Any other host or path gives kBadURL.
  const DeploymentSettings& d = builtInDeployment();
  if (query(u, "state") != state || query(u, "response_type") != "code") {
    return Error(kBadCallback);
  }
  if (u.host == d.googleAuthHost && u.path == "/o/oauth2/v2/auth") {
    if (query(u, "redirect_uri") == d.apiOrigin + "/account/session/google/return" &&
        !query(u, "code_challenge").empty() && query(u, "code_challenge_method") == "S256") {
      return okStatus();
    }
    return Error(kBadPKCE);
  }
  if (u.host == d.appleAuthHost && u.path == "/auth/authorize") {
    if (query(u, "redirect_uri") == d.apiOrigin + "/account/session/apple/return" &&
        query(u, "response_mode") == "form_post" && !query(u, "nonce").empty()) {
      return okStatus();
    }
    return Error(kBadCallback);
  }
  return Error(kBadURL);
}

// nosniff stops the browser from reading the plain text as some other content type.
Response plain(int status, const char* text) {
  Response r = textResponse(status, text);
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// Fills the attempt's result slot and wakes every waiter. handleLoginCallback sets received first,
// so this runs at most once per attempt.
void deliver(LoginAttempt& attempt, LoginResult result) {
  std::lock_guard<std::mutex> lock(attempt.mu);
  attempt.result = std::move(result);
  attempt.cv.notify_all();
}

// Exposes the four sign-in calls to the page under these names; each one forwards to the App
// method of the same name.
const BindingRegistration kReg([](Bindings& b, App& app) {
  b.add("BeginLogin", [&app](const Caller&, std::string state) { return app.BeginLogin(state); });
  b.add("OpenLogin", [&app](const Caller&, std::string url) { return app.OpenLogin(url); });
  b.add("WaitForLogin", [&app](const Caller&) { return app.WaitForLogin(); });
  b.add("CancelLogin", [&app](const Caller&) { app.CancelLogin(); });
});

}  // namespace

void setLoginPortForTests(int port) { g_port = port; }

// Only https URLs with no explicit port and no userinfo pass. The two built-in provider hosts get
// their own checks. The authOrigin host, or any host ending in hostedUiSuffix, must use the path
// /oauth2/authorize with identity_provider=Google, this attempt's callback as redirect_uri, the
// same state, response_type=code and a code challenge whose method is "S256" in any letter case.
Status validateLoginURL(const std::string& url, const std::string& callback,
                        const std::string& state) {
  ParsedURL u;
  if (!parseURL(url, u)) return Error(kBadURL);
  const DeploymentSettings& d = builtInDeployment();
  bool plainHttps = u.scheme == "https" && u.port.empty() && !u.hasUserinfo;
  if (!plainHttps) return Error(kBadURL);
  if (u.host == d.googleAuthHost || u.host == d.appleAuthHost)
    return validatePindralLogin(u, state);
  if ((u.host == hostOf(d.authOrigin) || endsWith(u.host, d.hostedUiSuffix)) &&
      u.path == "/oauth2/authorize") {
    if (query(u, "identity_provider") == "Google" && query(u, "redirect_uri") == callback &&
        query(u, "state") == state && query(u, "response_type") == "code" &&
        !query(u, "code_challenge").empty() &&
        strcasecmp(query(u, "code_challenge_method").c_str(), "S256") == 0) {
      return okStatus();
    }
    return Error(kBadPKCE);
  }
  return Error(kBadURL);
}

// Answers 400 unless the request is a GET to /callback whose Host header is exactly the attempt's
// host and whose state equals the attempt's. Under handlerMu, the first callback carrying a code
// or an error is accepted and delivered. Later callbacks get 409, and a callback with neither gets
// 400 without using up the attempt. Every answer carries no-store, a deny-all policy and
// no-referrer; on the accepted path, writeLoginCallback then replaces that policy with its own.
Response handleLoginCallback(LoginAttempt& attempt, const Request& req) {
  Response res;
  std::string path;
  bool present = false;
  std::string state = firstQueryValue(req.query, "state", &present);
  if (req.method != "GET" || req.headers.get("Host") != attempt.host ||
      !decodePath(req.path, path) || path != "/callback" || state != attempt.state) {
    res = plain(400, "Invalid callback");
  } else {
    std::lock_guard<std::mutex> handlerLock(attempt.handlerMu);
    std::string code = firstQueryValue(req.query, "code", nullptr);
    std::string error = firstQueryValue(req.query, "error", nullptr);
    if (attempt.received) {
      res = plain(409, "Callback already received");
    } else if (code.empty() && error.empty()) {
      res = plain(400, "Missing authorization code");
    } else {
      attempt.received = true;
      // The browser is never shown the code or the provider's error text.
      LoginResult result;
      // An empty code means the provider sent only an error. The browser page shows only
      // "interrupted", and WaitForLogin returns kRefused.
      if (code.empty()) {
        result.err = Error(kRefused);
      } else {
        result.code = code;
      }
      bool cancelled = result.err.has_value();
      res.headers.set("Cache-Control", "no-store");
      res.headers.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      res.headers.set("Referrer-Policy", "no-referrer");
      writeLoginCallback(res, cancelled);
      deliver(attempt, std::move(result));
      return res;
    }
  }
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.headers.set("Referrer-Policy", "no-referrer");
  return res;
}

// The current-attempt check and the clearing of App::login both happen under App::mu, so when the
// timer and CancelLogin race, only one of them continues. done is raised while attempt->mu is
// held, nested inside App::mu (that is the lock order), so a waiter in WaitForLogin cannot miss
// the wake-up.
void cancelAttempt(App& app, const std::shared_ptr<LoginAttempt>& attempt) {
  TimerId timer = 0;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    if (app.login != attempt) return;
    app.login.reset();
    timer = attempt->timer;
    std::lock_guard<std::mutex> attemptLock(attempt->mu);
    attempt->done = true;
    attempt->cv.notify_all();
  }
  // The timer of an attempt that ends early has nothing left to do.
  if (timer != 0) mainQueue().cancel(timer);
  // This runs after both locks are released. close frees the port before it returns, so a
  // following BeginLogin can bind the same fixed port.
  attempt->server->close();
}

Result<std::string> App::BeginLogin(const std::string& state) {
  if (state.size() < 32 || state.size() > 128) return Error("invalid OAuth state");
  CancelLogin();

  auto listening = HttpServer::listen(kLoopback, g_port.load(), ServerLimits{});
  if (!listening.ok()) return Error::wrap("cannot open sign-in callback: ", listening.error());
  auto attempt = std::make_shared<LoginAttempt>();
  attempt->server = listening.value();
  std::string hostPort = std::string(kLoopback) + ":" + std::to_string(attempt->server->port());
  attempt->host = hostPort;
  attempt->callback = "http://" + hostPort + "/callback";
  attempt->state = state;
  {
    std::lock_guard<std::mutex> lock(mu);
    login = attempt;
  }
  // Connection tasks hold the attempt weakly: a late request after the end finds nothing.
  std::weak_ptr<LoginAttempt> weak = attempt;
  // Any path other than /callback gets 404 before the attempt is looked up. Once the attempt is
  // gone, /callback gets 400.
  attempt->server->serve([weak](const Request& req) {
    std::string path;
    if (!decodePath(req.path, path) || path != "/callback") {
      Response r = textResponse(404, "404 page not found");
      r.headers.set("X-Content-Type-Options", "nosniff");
      return r;
    }
    auto a = weak.lock();
    if (!a) return plain(400, "Invalid callback");
    return handleLoginCallback(*a, req);
  });
  // The lifetime timer runs on the main queue; ending the attempt early cancels it.
  std::weak_ptr<LoginAttempt> timerWeak = attempt;
  // The timer holds the attempt weakly, so firing after the attempt has been destroyed does
  // nothing.
  TimerId timer = mainQueue().postAfter(kLoginLifetime, [this, timerWeak] {
    if (auto a = timerWeak.lock()) cancelAttempt(*this, a);
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    attempt->timer = timer;
  }
  return attempt->callback;
}

// Fails when no BeginLogin has made an attempt current. Otherwise it opens the URL only if
// validateLoginURL accepts it for that attempt's callback and state.
Status App::OpenLogin(const std::string& url) {
  std::shared_ptr<LoginAttempt> attempt;
  {
    std::lock_guard<std::mutex> lock(mu);
    attempt = login;
  }
  if (!attempt) return Error("start sign-in first");
  Status valid = validateLoginURL(url, attempt->callback, attempt->state);
  if (!valid.ok()) return valid;
  openInBrowser(url);
  return okStatus();
}

// Blocks until a callback delivers a result or the attempt ends. The result is taken out once, so
// a second call on the same attempt waits for done. An attempt that ends with no result, whether
// by timer or by CancelLogin, yields kExpired.
Result<std::string> App::WaitForLogin() {
  std::shared_ptr<LoginAttempt> attempt;
  {
    std::lock_guard<std::mutex> lock(mu);
    attempt = login;
  }
  if (!attempt) return Error("no sign-in in progress");
  std::unique_lock<std::mutex> lock(attempt->mu);
  attempt->cv.wait(lock, [&] { return attempt->result.has_value() || attempt->done; });
  if (attempt->result) {
    LoginResult r = std::move(*attempt->result);
    attempt->result.reset();
    if (r.err) return *r.err;
    return r.code;
  }
  return Error(kExpired);
}

void App::CancelLogin() {
  std::shared_ptr<LoginAttempt> attempt;
  {
    std::lock_guard<std::mutex> lock(mu);
    attempt = login;
  }
  if (attempt) cancelAttempt(*this, attempt);
}

}  // namespace pindral
