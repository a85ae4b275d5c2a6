// The shell's runtime endpoint and page runtime module. Pages call bindings by name with
// POST /pindral/runtime and a JSON body {"name": "main.App.X", "args": [...]}; the answer is
// {"result": ...} or {"error": "<the error's exact text>"}. Other runtime requests: "window.name"
// (the calling window's name) and "ready" (the page's runtime has loaded).
//
// Every call carries the header "X-Pindral-Runtime" with the process's call marker, a random value
// that the endpoint puts into the runtime module and serves only to the local origin. Calls
// without it, or naming another origin, are refused with 403 "Not allowed": they come from a frame
// of another origin, a form, a beacon, a navigation or a no-cors request.
//
// A call whose body is large goes in parts, each a POST of its own with the header
// "X-Pindral-Part: <upload id>/<index>/<more|last>" (the first part may add
// "X-Pindral-Length: <expected size>"). Parts are answered {"result": null} as they arrive and
// the call runs when the last one comes. WebKit keeps a request's body until the request is
// answered, so parts let each piece go at once instead of holding the browser's copy of the
// whole text beside the host's own for the length of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/app/bindings.h"
#include "core/shell/http.h"

namespace pindral {

// The module served at /pindral/runtime.js: callByName, onEvent, windowName, and the dispatcher
// the shell calls to deliver events (window.__pindralRuntime.dispatch(name, data)). `marker` is
// the call marker it sends with every call.
std::string runtimeModule(const std::string& marker);

// The script the shell evaluates in a page to deliver one event.
std::string eventDispatchScript(const std::string& event, const std::string& value);

// The header that carries the call marker.
inline constexpr const char* kRuntimeCallHeader = "X-Pindral-Runtime";

// Bounds on the parts held for large calls not yet complete: a page that stops halfway (it
// navigated away, or misbehaves) makes the host hold at most this much text, and the oldest
// upload gives way when too many are open at once.
inline constexpr std::uint64_t kMaxUploadBytes = 1ull << 30;
inline constexpr std::size_t kMaxOpenUploads = 16;

class RuntimeEndpoint {
 public:
  // `onReady` runs on a task of its own with the window whose page reported ready.
  RuntimeEndpoint(std::shared_ptr<const Bindings> bindings,
                  std::function<void(const std::string& window)> onReady,
                  std::uint64_t maxUploadBytes = kMaxUploadBytes);

  // Serves the runtime endpoint and module, and passes everything else to `next`.
  Handler wrap(Handler next) const;

  // Bytes that open uploads count against the limit, reservations included.
  std::uint64_t heldUploadBytes() const;

  // The call marker of this endpoint's runtime module.
  const std::string& callMarker() const;

 private:
  struct Uploads;

  void handleCall(Request request, Respond respond) const;

  std::shared_ptr<const Bindings> bindings_;
  std::string marker_;
  std::string module_;
  std::shared_ptr<Uploads> uploads_;  // parts of large calls not yet complete
  std::function<void(const std::string&)> onReady_;
};

}  // namespace pindral
