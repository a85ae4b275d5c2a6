// A real HTTP client for tests of the loopback servers (libcurl), with a way to send a Host header
// of the test's choosing.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>

namespace pindral {

// Holds one response. status stays 0 when the transfer itself fails, such as a refused connection
// or a timeout, because it is read only after a successful perform.
struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// An empty host keeps the Host header that curl derives from the URL. method is sent as a custom
// request verb, so "POST" changes only the verb and sends no body.
inline HttpReply httpRequest(const std::string& url, const std::string& host = "",
                             const std::string& method = "GET") {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!host.empty()) headers = curl_slist_append(headers, ("Host: " + host).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps curl from using signals for its timeout, because tests call this from several threads at
  // once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // An empty proxy string turns off any proxy taken from the environment, so loopback requests go
  // straight to the server.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        // Called once per header line, status line included. Lines without a colon are skipped,
        // and a repeated name keeps its last value. For example, "Cache-Control: no-store\r\n" is
        // stored as "cache-control" → "no-store". Only leading spaces are stripped, not tabs.
        std::string line(p, s * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
            value.pop_back();
          }
          (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
        }
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace pindral
