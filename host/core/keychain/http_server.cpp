/*
 * A small HTTP/1.0 and 1.1 server. listen() binds an IPv4 socket, serve() runs an accept loop on a
 * task, and each connection runs on its own task in serveConnection(). That function reads a
 * request, calls the synchronous handler and writes the response, repeating while the connection
 * is kept alive. Shutdown goes through Shared, which connection tasks hold by shared_ptr. close()
 * sets its flag and writes to its eventfd, and every poll() here watches that descriptor, so all
 * waits end. ServerLimits sets the deadlines for headers, bodies, idling and writing.
 */
#include "core/keychain/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/task.h"

namespace pindral {

struct HttpServer::Shared {
  int wakeFd = -1;  // becomes readable (and stays so) when the server closes
  std::atomic<bool> closed{false};
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
// A head that grows past 64 KiB without a blank line gets 431; a declared body above 1 MiB gets
// 413.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Milliseconds left before `deadline` for poll(). A passed deadline gives 0, so poll() only checks
// readiness and returns.
int millisUntil(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`; false on time-out, server close or error.
bool waitFor(int fd, short events, int wakeFd, SteadyTime deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, millisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A server close wins over readiness on `fd`, so nothing more is read or written once close()
    // has signalled.
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Parses the request line and headers (everything before the blank line).
bool parseHead(const std::string& head, Request& req, std::string& version) {
  // The request line is split at its first and last space, so "GET /a?b=1 HTTP/1.1" gives method
  // "GET", path "/a" and query "b=1". A target not starting with "/" or any other version is
  // refused.
  std::size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.empty() || target[0] != '/') return false;
  std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  // Each following line must be "name: value" with a non-empty name free of spaces and tabs; the
  // value is trimmed of spaces and tabs.
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string h = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = h.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return false;
    req.headers.add(name, trim(h.substr(colon + 1)));
  }
  return true;
}

std::string serialize(const Request& req, Response& res, bool keepAlive) {
  // Content-Length always states the body's size, also for HEAD, whose body is then left out.
  res.headers.set("Content-Length", std::to_string(res.body.size()));
  if (!keepAlive) res.headers.set("Connection", "close");
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers.items()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += res.body;
  return out;
}

bool writeAll(int fd, const std::string& data, int wakeFd, SteadyTime deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!waitFor(fd, POLLOUT, wakeFd, deadline)) return false;
    // The socket is non-blocking (accept4 with SOCK_NONBLOCK), so EAGAIN goes back to poll().
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one connection until it closes, idles out, or the server closes. Runs on its own task.
void serveConnection(int fd, std::shared_ptr<HttpServer::Shared> shared, ServerLimits limits,
                     SyncHandler handler) {
  // `buf` keeps bytes received past the current request, so a pipelined next request is parsed
  // without waiting for new input.
  std::string buf;
  SteadyTime requestStart = std::chrono::steady_clock::now();
  bool first = true;
  while (!shared->closed.load()) {
    // The idle limit applies only when nothing is buffered; the header deadline then counts from
    // when the next request's first bytes arrive.
    if (!first && buf.empty()) {
      if (!waitFor(fd, POLLIN, shared->wakeFd, std::chrono::steady_clock::now() + limits.idle)) {
        break;
      }
      requestStart = std::chrono::steady_clock::now();
    }
    first = false;
    SteadyTime headerDeadline = requestStart + limits.readHeader;
    std::size_t end;
    bool ok = true;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // The size check comes before waiting, so an oversized head leaves the loop with `end` still
      // npos and is answered with 431 rather than dropped.
      if (buf.size() > kMaxHeaderBytes) break;
      if (!waitFor(fd, POLLIN, shared->wakeFd, headerDeadline)) {
        ok = false;
        break;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // A time-out, a close by the peer, a receive error or a server close ends the connection
    // without any response.
    if (!ok) break;
    Request req;
    Response res;
    std::string version;
    bool keepAlive = false;
    if (end == std::string::npos) {
      res = textResponse(431, "Request Header Fields Too Large");
    } else if (!parseHead(buf.substr(0, end), req, version)) {
      res = textResponse(400, "Bad Request");
    } else {
      buf.erase(0, end + 4);
      std::size_t length = 0;
      std::string lengthText = req.headers.get("Content-Length");
      // At most seven decimal digits are accepted, so std::stoul cannot overflow and anything
      // above 1 MiB still reaches the 413 check. Signs, other characters or any Transfer-Encoding
      // header give 400.
      bool lengthOk =
          lengthText.empty() || (lengthText.size() <= 7 &&
                                 lengthText.find_first_not_of("0123456789") == std::string::npos);
      if (lengthOk && !lengthText.empty()) length = std::stoul(lengthText);
      if (req.headers.has("Transfer-Encoding") || !lengthOk) {
        res = textResponse(400, "Bad Request");
      } else if (length > kMaxBodyBytes) {
        res = textResponse(413, "Request Entity Too Large");
      } else {
        SteadyTime bodyDeadline = std::chrono::steady_clock::now() + limits.readHeader;
        while (buf.size() < length && ok) {
          if (!waitFor(fd, POLLIN, shared->wakeFd, bodyDeadline)) {
            ok = false;
            break;
          }
          char chunk[4096];
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) ok = false;
          if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
        }
        if (!ok) break;
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        // Only HTTP/1.1 without "Connection: close" keeps the connection open; the 400, 413 and
        // 431 responses above always close it.
        keepAlive = version == "HTTP/1.1" && !iequals(req.headers.get("Connection"), "close");
        res = handler(req);
      }
    }
    std::string out = serialize(req, res, keepAlive);
    if (!writeAll(fd, out, shared->wakeFd, std::chrono::steady_clock::now() + limits.write)) break;
    if (!keepAlive) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::listen(const std::string& ipv4, int port,
                                                       ServerLimits limits) {
  std::string where = "listen tcp " + ipv4 + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    return Error(where + "invalid IPv4 address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(where + "socket: " + std::strerror(errno));
  // A connection of the previous attempt in TIME_WAIT must not keep the port from the next one.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Error(where + "bind: " + std::strerror(e));
  }
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Error(where + "listen: " + std::strerror(e));
  }
  // The bound address is read back, so a port of 0 yields the port the system chose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The server is only ever held by a shared_ptr, because serve() takes shared_from_this() to keep
  // it alive in its task.
  std::shared_ptr<HttpServer> server(new HttpServer());
  server->shared_ = std::make_shared<Shared>();
  server->shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  server->listenFd_ = fd;
  server->port_ = ntohs(addr.sin_port);
  server->limits_ = limits;
  return server;
}

HttpServer::~HttpServer() { close(); }

void HttpServer::serve(SyncHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // serve() starts at most one accept loop, and none after close().
    if (closed_ || serving_) return;
    serving_ = true;
  }
  // The task keeps the server alive until it has closed the listener.
  std::shared_ptr<HttpServer> self = shared_from_this();
  startTask([self, handler = std::move(handler)] {
    std::shared_ptr<Shared> shared = self->shared_;
    for (;;) {
      pollfd fds[2] = {{self->listenFd_, POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A poll error or a readable wake descriptor ends the loop; a failed accept4() is skipped
      // and the loop polls again.
      if (n < 0 || fds[1].revents != 0) break;
      int conn = ::accept4(self->listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) continue;
      ServerLimits limits = self->limits_;
      startTask(
          [conn, shared, limits, handler] { serveConnection(conn, shared, limits, handler); });
    }
    ::close(self->listenFd_);
    // acceptDone_ is set under mu_ after the listener is closed, which is what close() waits for.
    std::lock_guard<std::mutex> lock(self->mu_);
    self->acceptDone_ = true;
    self->cv_.notify_all();
  });
}

void HttpServer::close() {
  std::unique_lock<std::mutex> lock(mu_);
  // A repeated close(), as from the destructor after an explicit close, still waits until a
  // started accept loop has finished.
  if (closed_) {
    cv_.wait(lock, [this] { return !serving_ || acceptDone_; });
    return;
  }
  closed_ = true;
  shared_->closed.store(true);
  std::uint64_t one = 1;
  // Writing 1 to the eventfd wakes the accept loop and every connection waiting in waitFor().
  ssize_t ignored = ::write(shared_->wakeFd, &one, sizeof one);
  (void)ignored;
  // With an accept loop running, the loop closes the listener itself and close() waits for that;
  // otherwise the listener is closed here.
  if (serving_) {
    cv_.wait(lock, [this] { return acceptDone_; });
  } else {
    ::close(listenFd_);
  }
}

// Percent-decodes `in` into `out`: "a%2Fb" gives "a/b". A "%" not followed by two hex digits fails
// the whole decode.
bool decodePath(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// Returns the decoded value of the first pair whose decoded name equals `name`, or "" with
// *present false. Pairs are split at "&"; empty pairs, pairs containing ";" and pairs that fail to
// decode are skipped. "+" becomes a space before percent-decoding, so "b=x%2By+z" gives "x+y z". A
// name without "=" yields "" with *present true.
std::string firstQueryValue(const std::string& query, const std::string& name, bool* present) {
  if (present) *present = false;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    std::size_t eq = pair.find('=');
    std::string k = pair.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    for (auto* s : {&k, &v}) {
      for (char& c : *s) {
        if (c == '+') c = ' ';
      }
    }
    std::string dk, dv;
    if (!decodePath(k, dk) || !decodePath(v, dv)) continue;
    if (dk == name) {
      if (present) *present = true;
      return dv;
    }
  }
  return "";
}

}  // namespace pindral
