// A small HTTP/1.1 server for the loopback interface: the browser sign-in's callback listener
// (and a stand-in service in tests). It accepts connections on one background task and serves
// each connection on a task of its own; the handler runs on that connection's task and must not
// block. Only what a browser's GET and a small POST need is supported: bodies of at most 1 MiB
// with a Content-Length (no chunked requests or answers), keep-alive, no TLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/shell/http.h"

namespace pindral {

struct ServerLimits {
  Duration readHeader = std::chrono::seconds(5);  // from the start of a request to its last header
  Duration write = std::chrono::seconds(10);      // to write one answer
  Duration idle = std::chrono::seconds(10);       // between requests on a kept-alive connection
};

using SyncHandler = std::function<Response(const Request&)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds and listens on an IPv4 address; port 0 picks a free port. The error text names the
  // failing step, e.g. "listen tcp 127.0.0.1:43827: bind: Address already in use".
  static Result<std::shared_ptr<HttpServer>> listen(const std::string& ipv4, int port,
                                                    ServerLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }

  // Starts accepting on a background task; each request is answered by `handler`.
  void serve(SyncHandler handler);

  // Stops accepting and closes the listener (the port is free when this returns) and every open
  // connection. Safe to call more than once and from any thread except a handler.
  void close();

  // Internal state shared with the connection tasks, which may outlive the server object.
  struct Shared;

 private:
  HttpServer() = default;
  std::shared_ptr<Shared> shared_;
  int listenFd_ = -1;
  int port_ = 0;
  ServerLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;     // the accept task is running
  bool acceptDone_ = false;  // the accept task has closed the listener and ended
  bool closed_ = false;
};

// Splits a query string into its first values by name, percent-decoding names and values ("+"
// is a space). Pairs with a semicolon or a bad escape are skipped, as browsers' servers do.
std::string firstQueryValue(const std::string& query, const std::string& name, bool* present);
// Percent-decodes a URL path; false on a malformed escape.
bool decodePath(const std::string& in, std::string& out);

}  // namespace pindral
