/*
 * Puts local routes in front of a downstream Handler. documentRoutes trims trailing slashes,
 * admits the runtime endpoint only for POST from the local origin or no origin, and serves the
 * bridge script itself. It maps page paths onto HTML files and sends them through withBridge,
 * which buffers the downstream response, injects the bridge tag into HTML and merges in the
 * security headers. The policies behind those headers come from PagePolicyCache, built once.
 */
#include "core/web_routes/web_routes.h"

#include <re2/re2.h>

#include <string_view>

#include "core/base/base64.h"

namespace pindral {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// True for "/prefix" alone or followed by "/" and more.
bool underPrefix(std::string_view path, std::string_view prefix) {
  // substr clamps at the end, so a path shorter than the prefix simply mismatches, and "/apple"
  // fails the slash test for "/app".
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

void setSecurityHeaders(Headers& h, const PagePolicies& p) {
  h.set("Content-Security-Policy", p.enforced);
  h.set("Content-Security-Policy-Report-Only", p.reportOnly);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
}

}  // namespace

PagePolicies computePagePolicies(const std::optional<std::string>& appHtml,
                                 const DeploymentSettings& s) {
  std::string hashSource;
  if (appHtml) {
    // (?s) lets the non-greedy match span lines; only the first tag written exactly "<script>",
    // without attributes, is hashed into script-src.
    static const RE2 kPlainScript("(?s)<script>(.*?)</script>");
    re2::StringPiece body;
    if (RE2::PartialMatch(*appHtml, kPlainScript, &body)) {
      hashSource = " 'sha256-" + sha256Base64(std::string_view(body.data(), body.size())) + "'";
    }
  }
  const std::string scheme = std::string(kLocalScheme) + ":";
  const std::string self = "'self' " + scheme;
  std::vector<std::string> entries = {
      "default-src " + self,
      "script-src " + self + " 'wasm-unsafe-eval'" + hashSource + " " + s.analyticsScriptOrigin,
      "style-src " + self + " 'unsafe-inline'",
      "img-src " + self + " data: blob: https:",
      "media-src " + self + " data: blob: https:",
      "font-src " + self + " data:",
      "connect-src " + self + " " + s.serviceOrigin + " " + s.apiOrigin + " " + s.authOrigin +
          " " + s.realtimeOrigin + " " + s.identityApiOrigin + " " + s.googleApiOrigin + " " +
          join(s.analyticsOrigins, " "),
      "worker-src " + self + " blob:",
      "form-action " + self + " " + s.authOrigin,
      "frame-src " + std::string(kLocalOrigin) + "/diagram " + s.contentOrigin +
          "; object-src 'none'; base-uri 'self'",
      "report-uri " + s.apiOrigin + "/policy-report",
  };
  PagePolicies p;
  p.reportOnly = join(entries, "; ");
  // Only entries[9] is enforced: the frame-src list, which carries object-src 'none' and base-uri
  // 'self' inside the same string. The full list is only reported, so adding or reordering entries
  // changes what is enforced.
  p.enforced = entries[9];
  return p;
}

PagePolicyCache::PagePolicyCache(std::function<std::optional<std::string>()> readAppHtml,
                                 DeploymentSettings settings)
    : readAppHtml_(std::move(readAppHtml)), settings_(std::move(settings)) {}

const PagePolicies& PagePolicyCache::get() {
  std::call_once(once_, [this] {
    std::optional<std::string> html;
    // With no reader the page text stays absent, so script-src gets no hash.
    if (readAppHtml_) html = readAppHtml_();
    policies_ = computePagePolicies(html, settings_);
  });
  return policies_;
}

const std::string& bridgeScript() {
  static const std::string script = R"JS(// Connects the page to the desktop host: the host object, host events and the window's name.
// The shell's runtime module is imported dynamically, so this script has no static dependency
// and its globals exist before any later module of the page runs.
const runtime = import("/pindral/runtime.js");

function isBindingName(name) {
  if (typeof name !== "string" || name.length === 0) return false;
  const c = name.charCodeAt(0);
  return c >= 65 && c <= 90;
}

const app = new Proxy(Object.create(null), {
  get(_target, name) {
    if (!isBindingName(name)) return undefined;
    return (...args) => runtime.then((r) => r.callByName("main.App." + name, ...args));
  },
  has(_target, name) {
    return isBindingName(name);
  },
});

window.go = window.go || {};
window.go.main = window.go.main || {};
window.go.main.App = app;
window.runtime = window.runtime || {};
window.runtime.EventsOn = (name, handler) => {
  let ended = false;
  let end = null;
  runtime.then((r) => {
    if (!ended) end = r.onEvent(name, (data) => handler(data));
  });
  return () => {
    ended = true;
    if (end) end();
  };
};

// The shell names each window before its page starts; asking the runtime confirms it.
window.pindralWindow = typeof window.__pindralWindowName === "string" ? window.__pindralWindowName : "main";
runtime
  .then((r) => r.windowName())
  .then((name) => {
    window.pindralWindow = name;
  })
  .catch(() => {
    window.pindralWindow = "main";
  });
)JS";
  return script;
}

void withBridge(const Handler& next, Response base, Request request, Respond respond) {
  next(std::move(request), [base = std::move(base), respond = std::move(respond)](
                               Response recorded) mutable {
    // rfind at position 0 is a prefix test, so "text/html; charset=utf-8" qualifies.
    if (recorded.headers.get("Content-Type").rfind("text/html", 0) == 0) {
      std::size_t at = recorded.body.find("<head>");
      // kBridgeTag itself starts with "<head>", so replacing those six characters keeps the tag
      // and puts the script right after it; a head tag with attributes is not matched.
      if (at != std::string::npos) recorded.body.replace(at, 6, kBridgeTag);
    }
    Response out = std::move(base);
    // The recorded headers are set after base's, so where both carry a name, the recorded value is
    // applied last.
    for (const auto& [name, value] : recorded.headers.items()) out.headers.set(name, value);
    // Recomputed because the injection lengthens the body.
    out.headers.set("Content-Length", std::to_string(recorded.body.size()));
    out.status = recorded.status;
    out.body = std::move(recorded.body);
    respond(std::move(out));
  });
}

Handler documentRoutes(Handler next, std::shared_ptr<PagePolicyCache> policies) {
  return [next = std::move(next), policies = std::move(policies)](Request request,
                                                                   Respond respond) {
    std::string_view path = request.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);

    if (path == kRuntimeEndpoint) {
      const std::string* origin = request.headers.find("Origin");
      // A missing or empty Origin passes; any other value must equal kLocalOrigin exactly.
      bool originOk = origin == nullptr || origin->empty() || *origin == kLocalOrigin;
      if (request.method != "POST" || !originOk) {
        respond(textResponse(403, "Not allowed"));
        return;
      }
      next(std::move(request), std::move(respond));
      return;
    }
    if (path == kBridgePath) {
      Response r;
      r.headers.set("Content-Type", "text/javascript; charset=utf-8");
      r.headers.set("Cache-Control", "no-store");
      r.body = bridgeScript();
      respond(std::move(r));
      return;
    }

    std::string page;
    // For example, "/app/notes/3" and "/admin" are served from "/app.html".
    if (path.empty() || underPrefix(path, "/app") || underPrefix(path, "/public") ||
        underPrefix(path, "/support") || underPrefix(path, "/admin")) {
      page = "/app.html";
    } else if (path == "/diagram" || path == "/privacy" || path == "/terms") {
      page = std::string(path) + ".html";
    }
    // "/index.html" gets the headers and the bridge but keeps its own path.
    if (!page.empty() || path == "/index.html") {
      Response base;
      setSecurityHeaders(base.headers, policies->get());
      if (!page.empty()) request.path = page;
      withBridge(next, std::move(base), std::move(request), std::move(respond));
      return;
    }
    // Everything else, assets included, reaches next with its original, untrimmed path.
    next(std::move(request), std::move(respond));
  };
}

}  // namespace pindral
