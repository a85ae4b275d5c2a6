#include "core/app/system_hold.h"

#include <mutex>
#include <utility>

#include "core/app/app.h"
#include "core/base/main_queue.h"

namespace pindral {
namespace {
std::mutex g_mu;
// Never destroyed: the shell may clear it while static objects are destroyed at exit.
SystemShutdownHoldFn& slot() {
  static auto* fn = new SystemShutdownHoldFn;
  return *fn;
}
}  // namespace

SystemShutdownHoldFn setSystemShutdownHold(SystemShutdownHoldFn fn) {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(slot(), std::move(fn));
}

void reportShutdownNeed(App& app) {
  SystemShutdownHoldFn fn;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    fn = slot();
  }
  if (!fn) return;
  mainQueue().post([&app, fn = std::move(fn)] { fn(app.needsShutdownAction()); });
}

}  // namespace pindral
