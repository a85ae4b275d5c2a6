#include "core/shell/runtime.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <openssl/rand.h>

#include <stdexcept>

#include "core/base/json_depth.h"
#include "core/base/task.h"
#include "core/web_routes/web_routes.h"

namespace pindral {
namespace {

Response jsonResponse(const Json& body) {
  Response r;
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response errorAnswer(const std::string& text) { return jsonResponse(Json{{"error", text}}); }

struct CallText {
  std::string name;
  std::string_view args;  // JSON text of the argument list; empty when there is none
};

// The runtime module always sends {"name":<string>,"args":<list>} in that order, so the argument
// list can be handed on as text without parsing a large payload twice. Any other shape falls back
// to a full parse.
std::optional<CallText> splitCall(std::string_view body, std::string& scratch) {
  constexpr std::string_view kHead = "{\"name\":";
  constexpr std::string_view kArgs = ",\"args\":";
  if (body.substr(0, kHead.size()) == kHead) {
    std::size_t i = kHead.size();
    if (i < body.size() && body[i] == '"') {
      std::size_t j = i + 1;
      while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
      if (j < body.size()) {
        Json name = Json::parse(body.substr(i, j - i + 1), nullptr, false);
        std::string_view rest = body.substr(j + 1);
        if (name.is_string()) {
          if (rest == "}") return CallText{name.get<std::string>(), {}};
          if (rest.substr(0, kArgs.size()) == kArgs && rest.back() == '}') {
            return CallText{name.get<std::string>(),
                            rest.substr(kArgs.size(), rest.size() - kArgs.size() - 1)};
          }
        }
      }
    }
  }
  // The tree is serialised again below, which recurses once per level.
  if (!jsonNestingWithin(body)) return std::nullopt;
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") ||
      !parsed["name"].is_string()) {
    return std::nullopt;
  }
  CallText out{parsed["name"].get<std::string>(), {}};
  if (parsed.contains("args")) {
    scratch = parsed["args"].dump();
    out.args = scratch;
  }
  return out;
}

struct PartHeader {
  std::string id;
  std::uint64_t index = 0;
  bool last = false;
};

// Parses "<id>/<index>/<more|last>"; the id is 1 to 64 letters, digits or "-".
std::optional<PartHeader> parsePartHeader(std::string_view value) {
  const std::size_t a = value.find('/');
  const std::size_t b = a == std::string_view::npos ? a : value.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  PartHeader h;
  h.id = std::string(value.substr(0, a));
  if (h.id.empty() || h.id.size() > 64) return std::nullopt;
  for (char c : h.id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  const std::string_view index = value.substr(a + 1, b - a - 1);
  if (index.empty() || index.size() > 9) return std::nullopt;
  for (char c : index) {
    if (c < '0' || c > '9') return std::nullopt;
    h.index = h.index * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::string_view kind = value.substr(b + 1);
  if (kind != "more" && kind != "last") return std::nullopt;
  h.last = kind == "last";
  return h;
}

std::uint64_t parseLengthHint(const std::string* value) {
  if (value == nullptr || value->empty() || value->size() > 12) return 0;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// Uploads in progress, keyed by the calling window and the page's upload id, so parts of one
// window never join another's call. Any thread.
//
// Every byte an upload holds counts against the limit, whether it has arrived or was only
// reserved from the page's length hint: a hint is the page's word, not data, and uncounted
// reservations would let a page make the host set aside many times the limit.
struct RuntimeEndpoint::Uploads {
  struct Upload {
    std::string text;
    std::uint64_t nextIndex = 0;
    std::uint64_t charged = 0;  // what this upload counts against the limit
  };
  explicit Uploads(std::uint64_t max) : maxBytes(max) {}

  const std::uint64_t maxBytes;  // for all open uploads together, and so for any one call
  std::mutex mu;
  std::map<std::string, Upload> open;
  std::deque<std::string> order;  // keys, oldest first
  std::uint64_t bytes = 0;        // charged by all open uploads

  void dropLocked(const std::string& key) {
    auto it = open.find(key);
    if (it == open.end()) return;
    bytes -= it->second.charged;
    open.erase(it);
    for (auto o = order.begin(); o != order.end(); ++o) {
      if (*o == key) {
        order.erase(o);
        break;
      }
    }
  }

  // Adds one part. Returns the whole text once the last part is in, an empty optional while
  // more are to come, or an error text.
  Result<std::optional<std::string>> add(const std::string& window, const PartHeader& part,
                                         std::string body, std::uint64_t lengthHint) {
    const std::string key = window + '\n' + part.id;
    std::lock_guard<std::mutex> lock(mu);
    auto it = open.find(key);
    if (part.index == 0) {
      if (it != open.end()) {
        dropLocked(key);
        return Error("malformed call");
      }
      if (part.last) return std::optional<std::string>(std::move(body));
      while (order.size() >= kMaxOpenUploads) dropLocked(order.front());
      it = open.emplace(key, Upload{}).first;
      order.push_back(key);
      // The hint saves growing the text step by step (and the copies that costs). A hint beyond
      // what is left of the limit could never be sent, so it reserves nothing.
      if (lengthHint > 0 && lengthHint <= maxBytes - bytes) {
        it->second.text.reserve(lengthHint);
        it->second.charged = lengthHint;
        bytes += lengthHint;
      }
    } else if (it == open.end() || it->second.nextIndex != part.index) {
      dropLocked(key);
      return Error("malformed call");
    }
    Upload& upload = it->second;
    const std::uint64_t needed = upload.text.size() + body.size();
    if (needed > upload.charged) {
      if (needed - upload.charged > maxBytes - bytes) {
        dropLocked(key);
        return Error("call too large");
      }
      bytes += needed - upload.charged;
      upload.charged = needed;
    }
    upload.text.append(body);
    ++upload.nextIndex;
    if (!part.last) return std::optional<std::string>();
    std::string text = std::move(upload.text);
    dropLocked(key);
    return std::optional<std::string>(std::move(text));
  }

  std::uint64_t held() {
    std::lock_guard<std::mutex> lock(mu);
    return bytes;
  }
};

std::string runtimeModule(const std::string& marker) {
  static const std::string module = R"JS(// The page side of the desktop shell: calls to the host by name, host events, window name.
const endpoint = "/pindral/runtime";
// This process's call marker. Only documents of the local origin can read this module, so only
// their scripts can send it.
const marker = "@MARKER@";
// A call larger than this many characters goes in parts: the browser keeps a request's body
// until it is answered, and parts let the host answer, and so free, each piece at once.
const partLength = 4 * 1024 * 1024;
let uploads = 0;

// The marker header tells the host that this module made the call: forms, beacons, navigations
// and no-cors requests cannot carry custom headers, and scripts of other origins cannot read it.
function post(body, headers) {
  return fetch(endpoint, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Pindral-Runtime": marker, ...headers },
    body,
    cache: "no-store",
  });
}

async function sendInParts(body) {
  const id = Date.now().toString(36) + "-" + (++uploads).toString(36) + "-" +
    Math.random().toString(36).slice(2, 10);
  let response;
  for (let start = 0, index = 0; start < body.length; index++) {
    let end = Math.min(body.length, start + partLength);
    const unit = body.charCodeAt(end - 1);
    if (end < body.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1; // keep a pair whole
    const last = end === body.length;
    const headers = { "X-Pindral-Part": id + "/" + index + "/" + (last ? "last" : "more") };
    if (index === 0) headers["X-Pindral-Length"] = String(body.length);
    response = await post(body.slice(start, end), headers);
    if (!last) {
      if (!response.ok) break;
      const answer = await response.json();
      if (answer !== null && typeof answer === "object" && "error" in answer) {
        throw new Error(answer.error);
      }
    }
    start = end;
  }
  return response;
}

async function send(name, args) {
  const body = args === undefined
    ? JSON.stringify({ name })
    : '{"name":' + JSON.stringify(name) + ',"args":' + JSON.stringify(args) + "}";
  const response = body.length > partLength ? await sendInParts(body) : await post(body, {});
  if (!response.ok) {
    const text = await response.text();
    throw new Error(text || "The desktop host refused the call (" + response.status + ").");
  }
  const answer = await response.json();
  if (answer !== null && typeof answer === "object" && "error" in answer) {
    throw new Error(answer.error);
  }
  return answer === null || typeof answer !== "object" ? undefined : answer.result ?? undefined;
}

export function callByName(name, ...args) {
  return send(name, args);
}

const listeners = new Map();

export function onEvent(name, callback) {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry = (data) => callback(data);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

export function windowName() {
  if (typeof window.__pindralWindowName === "string") {
    return Promise.resolve(window.__pindralWindowName);
  }
  return send("window.name");
}

window.__pindralRuntime = {
  dispatch(name, data) {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) {
      try {
        callback(data);
      } catch (error) {
        console.error(error);
      }
    }
  },
};

send("ready").catch(() => {});
)JS";
  std::string text = module;
  text.replace(text.find("@MARKER@"), 8, marker);
  return text;
}

std::string eventDispatchScript(const std::string& event, const std::string& value) {
  return "window.__pindralRuntime && window.__pindralRuntime.dispatch(" + Json(event).dump() +
         ", " + Json(value).dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

std::uint64_t RuntimeEndpoint::heldUploadBytes() const { return uploads_->held(); }

const std::string& RuntimeEndpoint::callMarker() const { return marker_; }

namespace {

// 128 random bits in hexadecimal, fresh for every process.
std::string newCallMarker() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the call marker");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// True when the request names no origin or the local one. Module loads and CORS requests from
// documents of other origins always name theirs.
bool fromLocalOrigin(const Request& request) {
  const std::string* origin = request.headers.find("Origin");
  return origin == nullptr || origin->empty() || *origin == kLocalOrigin;
}

}  // namespace

RuntimeEndpoint::RuntimeEndpoint(std::shared_ptr<const Bindings> bindings,
                                 std::function<void(const std::string&)> onReady,
                                 std::uint64_t maxUploadBytes)
    : bindings_(std::move(bindings)),
      marker_(newCallMarker()),
      module_(runtimeModule(marker_)),
      uploads_(std::make_shared<Uploads>(maxUploadBytes)),
      onReady_(std::move(onReady)) {}

Handler RuntimeEndpoint::wrap(Handler next) const {
  return [this, next = std::move(next)](Request request, Respond respond) {
    if (request.path == kRuntimeModule) {
      // The module holds the call marker: documents of other origins do not get it.
      if (!fromLocalOrigin(request)) {
        respond(textResponse(403, "Not allowed"));
        return;
      }
      Response r;
      r.headers.set("Content-Type", "text/javascript; charset=utf-8");
      r.headers.set("Cache-Control", "no-store");
      r.body = module_;
      respond(std::move(r));
      return;
    }
    std::string_view path = request.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == kRuntimeEndpoint) {
      handleCall(std::move(request), std::move(respond));
      return;
    }
    next(std::move(request), std::move(respond));
  };
}

void RuntimeEndpoint::handleCall(Request request, Respond respond) const {
  // Only the runtime module of a page of the local origin shown in one of our web views may call
  // the host. The web view's page is its main frame's, so a frame of another origin inside a
  // local page passes that test; the marker header, which only the module knows, tells its
  // requests apart. (WebKit sends a frame's CORS requests to this scheme without a preflight,
  // so neither a custom header alone nor a preflight check would do.)
  const std::string* marker = request.headers.find(kRuntimeCallHeader);
  if (request.method != "POST" || !request.fromLocalPage || !fromLocalOrigin(request) ||
      marker == nullptr || *marker != marker_) {
    respond(textResponse(403, "Not allowed"));
    return;
  }
  if (const std::string* partValue = request.headers.find("X-Pindral-Part")) {
    std::optional<PartHeader> part = parsePartHeader(*partValue);
    if (!part) {
      respond(errorAnswer("malformed call"));
      return;
    }
    Result<std::optional<std::string>> whole =
        uploads_->add(request.window, *part, std::move(request.body),
                      parseLengthHint(request.headers.find("X-Pindral-Length")));
    if (!whole) {
      respond(errorAnswer(whole.error().message()));
      return;
    }
    if (!whole->has_value()) {
      respond(jsonResponse(Json{{"result", nullptr}}));
      return;
    }
    request.body = std::move(**whole);
  }
  auto shared = std::make_shared<Request>(std::move(request));
  startTask([this, shared, respond = std::move(respond)] {
    Caller caller;
    if (!shared->window.empty()) caller.window = shared->window;
    std::string scratch;
    std::optional<CallText> call = splitCall(shared->body, scratch);
    if (!call) {
      respond(errorAnswer("malformed call"));
      return;
    }
    if (call->name == "window.name") {
      respond(jsonResponse(Json{{"result", caller.window}}));
      return;
    }
    if (call->name == "ready") {
      if (onReady_) onReady_(caller.window);
      respond(jsonResponse(Json{{"result", nullptr}}));
      return;
    }
    constexpr std::string_view kPrefix = "main.App.";
    if (call->name.rfind(kPrefix, 0) != 0) {
      respond(errorAnswer("unknown method " + call->name));
      return;
    }
    std::string method = call->name.substr(kPrefix.size());
    std::string_view args = call->args.empty() ? std::string_view("[]") : call->args;
    Result<Json> result = Error("");
    try {
      result = bindings_->callText(method, args, caller);
    } catch (const std::exception& e) {
      result = Error(method + " failed: " + e.what());
    } catch (...) {
      result = Error(method + " failed");
    }
    // Let the request body go before the answer is encoded: a large call should not hold both.
    shared->body.clear();
    shared->body.shrink_to_fit();
    if (!result.ok()) {
      respond(errorAnswer(result.error().message()));
    } else {
      respond(jsonResponse(Json{{"result", std::move(result.value())}}));
    }
  });
}

}  // namespace pindral
