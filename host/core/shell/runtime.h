// The shell's runtime endpoint and page runtime module. Pages call bindings by name with
// POST /pindral/runtime and a JSON body {"name": "main.App.X", "args": [...]}; the answer is
// {"result": ...} or {"error": "<the error's exact text>"}. Other runtime requests: "window.name"
// (the calling window's name) and "ready" (the page's runtime has loaded).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/app/bindings.h"
#include "core/shell/http.h"

namespace pindral {

// The module served at /pindral/runtime.js: callByName, onEvent, windowName, and the dispatcher
// the shell calls to deliver events (window.__pindralRuntime.dispatch(name, data)).
const std::string& runtimeModule();

// The script the shell evaluates in a page to deliver one event.
std::string eventDispatchScript(const std::string& event, const std::string& value);

class RuntimeEndpoint {
 public:
  // `onReady` runs on a task of its own with the window whose page reported ready.
  RuntimeEndpoint(std::shared_ptr<const Bindings> bindings,
                  std::function<void(const std::string& window)> onReady);

  // Serves the runtime endpoint and module, and passes everything else to `next`.
  Handler wrap(Handler next) const;

 private:
  void handleCall(Request request, Respond respond) const;

  std::shared_ptr<const Bindings> bindings_;
  std::function<void(const std::string&)> onReady_;
};

}  // namespace pindral
