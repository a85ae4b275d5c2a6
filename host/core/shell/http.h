// The request and response model of the local origin's asset server. The Linux shell turns each
// WebKit scheme request into a Request; handlers answer through a Respond callback that may be
// called from any thread, exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pindral {

class Headers {
 public:
  // Header names compare without regard to case, as in HTTP.
  const std::string* find(std::string_view name) const;
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every earlier value of the header.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";  // the URL path, percent-escapes kept as sent
  std::string query;       // without the "?"
  Headers headers;
  std::string body;
  // Set by the shell: the window whose web view made the request ("" when unknown) and whether
  // that web view currently shows a page of the local origin.
  std::string window;
  bool fromLocalPage = false;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request, Respond)>;

// A plain-text answer such as the 403 "Not allowed" of the runtime guard.
Response textResponse(int status, std::string body);

}  // namespace pindral
