// A stand-in for the service's session endpoints on a free loopback port, for tests: it records
// every request and answers with the test's handler. Session keeping is pointed at it for the
// life of the object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/keychain/http_server.h"
#include "core/keychain/pindral_session.h"

namespace pindral {

class SessionServer {
 public:
  explicit SessionServer(SyncHandler handler) : handler_(std::move(handler)) {
    server_ = HttpServer::listen("127.0.0.1", 0, ServerLimits{}).value();
    server_->serve([this](const Request& req) {
      SyncHandler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        h = handler_;
      }
      return h(req);
    });
    setSessionOriginForTests("http://127.0.0.1:" + std::to_string(server_->port()));
  }
  ~SessionServer() {
    setSessionOriginForTests("");
    server_->close();
  }
  void setHandler(SyncHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int port() const { return server_->port(); }

  static Response json(int status, const Json& body) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", "application/json");
    r.body = body.dump();
    return r;
  }

 private:
  std::mutex mu_;
  SyncHandler handler_;
  std::vector<Request> requests_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace pindral
