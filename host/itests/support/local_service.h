// The local Pindral service as integration tests use it: the fixture script started it
// (scripts/itest/lib/local_service.sh) and named its origin in PINDRAL_TEST_SERVICE_ORIGIN. Tests
// make accounts, sessions and API tokens through the service's own endpoints, so what the host
// then does with them meets exactly what a real sign-in or the integrations panel would give it.
//
// Every call is synchronous on the calling thread (libcurl, 10 seconds at most, no proxy).
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "core/app/bindings.h"

namespace pindral::local_service {

inline std::string origin() {
  const char* o = std::getenv("PINDRAL_TEST_SERVICE_ORIGIN");
  return o ? o : "";
}

struct Reply {
  long status = 0;  // 0: no answer at all
  Json body;        // null when the answer was empty or not JSON
};

// One JSON request. `bearer` is an access token or an API token; empty sends no Authorization.
inline Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                  const std::string& bearer = "") {
  Reply reply;
  std::string url = origin() + path;
  std::string payload = body.is_null() ? "" : body.dump();
  std::string received;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!payload.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!payload.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  reply.body = Json::parse(received, nullptr, /*allow_exceptions=*/false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

struct Account {
  std::string id;  // the account identifier, also the first part of its session tokens
  std::string email;
  std::string password;
  std::string sessionToken;  // "refresh_token" of the first session
  std::string accessToken;
};

// Signs up, reads the confirmation code from the service's development mailbox and confirms,
// which starts the account's first session. Test failures are recorded with the step that failed;
// the answer is then incomplete (check with HasFailure()).
inline Account createAccount(const std::string& email) {
  Account a;
  a.email = email;
  a.password = "correct horse battery " + email;
  Reply up = call("POST", "/account/session/signup", {{"email", email}, {"password", a.password}});
  EXPECT_EQ(up.status, 200) << "sign-up: " << up.body.dump();
  Reply mail = call("GET", "/dev/mailbox?email=" + email);
  std::string code;
  if (mail.body.is_object() && mail.body["items"].is_array() && !mail.body["items"].empty()) {
    RE2::PartialMatch(mail.body["items"][0].value("body", ""), "code is (\\d{6})", &code);
  }
  EXPECT_FALSE(code.empty()) << "no confirmation code in the mailbox: " << mail.body.dump();
  Reply confirmed =
      call("POST", "/account/session/signup/confirm", {{"email", email}, {"code", code}});
  EXPECT_EQ(confirmed.status, 200) << "confirmation: " << confirmed.body.dump();
  if (confirmed.status != 200) return a;
  a.sessionToken = confirmed.body.value("refresh_token", "");
  a.accessToken = confirmed.body.value("access_token", "");
  a.id = a.sessionToken.substr(0, a.sessionToken.find('.'));
  return a;
}

// A further session of the account through the password sign-in; answers its session token.
inline std::string signIn(const Account& a) {
  Reply r =
      call("POST", "/account/session/password", {{"email", a.email}, {"password", a.password}});
  EXPECT_EQ(r.status, 200) << "password sign-in: " << r.body.dump();
  return r.body.is_object() ? r.body.value("refresh_token", "") : "";
}

}  // namespace pindral::local_service
