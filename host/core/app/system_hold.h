// Holding back the system's shutdown: while a recording runs or a window holds unsaved marks,
// the platform keeps the system from shutting down (or sleeping) until the app's shutdown action
// has run. The guard reports every change of its marks and of the recording flag here.
#pragma once

#include <functional>

namespace pindral {

class App;

// Takes or releases the hold; runs on the main queue, is told the current need on every change
// (repeats included) and keeps its own state. The platform installs it; without one nothing is
// held.
using SystemShutdownHoldFn = std::function<void(bool needed)>;
SystemShutdownHoldFn setSystemShutdownHold(SystemShutdownHoldFn fn);

// Asks the main queue to tell the hold what `app` needs now. The need is read on the main queue
// when the report runs, so reports from several tasks can never leave a stale answer last.
void reportShutdownNeed(App& app);

}  // namespace pindral
