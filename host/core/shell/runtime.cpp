#include "core/shell/runtime.h"

#include <exception>
#include <optional>
#include <string_view>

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

}  // namespace

const std::string& runtimeModule() {
  static const std::string module = R"JS(// The page side of the desktop shell: calls to the host by name, host events, window name.
const endpoint = "/pindral/runtime";

async function send(name, args) {
  const body = args === undefined
    ? JSON.stringify({ name })
    : '{"name":' + JSON.stringify(name) + ',"args":' + JSON.stringify(args) + "}";
  const response = await fetch(endpoint, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body,
    cache: "no-store",
  });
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
  return module;
}

std::string eventDispatchScript(const std::string& event, const std::string& value) {
  return "window.__pindralRuntime && window.__pindralRuntime.dispatch(" + Json(event).dump() +
         ", " + Json(value).dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

RuntimeEndpoint::RuntimeEndpoint(std::shared_ptr<const Bindings> bindings,
                                 std::function<void(const std::string&)> onReady)
    : bindings_(std::move(bindings)), onReady_(std::move(onReady)) {}

Handler RuntimeEndpoint::wrap(Handler next) const {
  return [this, next = std::move(next)](Request request, Respond respond) {
    if (request.path == kRuntimeModule) {
      Response r;
      r.headers.set("Content-Type", "text/javascript; charset=utf-8");
      r.headers.set("Cache-Control", "no-store");
      r.body = runtimeModule();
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
  // Only a page of the local origin shown in one of our web views may call the host.
  if (request.method != "POST" || !request.fromLocalPage) {
    respond(textResponse(403, "Not allowed"));
    return;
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
