// Start-up in its fixed order: App, the asset root, the shell application, the shell handle, the
// menu, the main window, its closing check and listeners, deep links, meetings, skills, then the
// run loop. Everything up to the run loop happens before any page can call the host.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "core/app/app.h"
#include "core/shell/application.h"
#include "core/shell/carried_tree.h"

namespace pindral {

struct StartupEnvironment {
  const CarriedTree* carried = nullptr;
  std::function<std::shared_ptr<ShellApplication>(ApplicationOptions)> createApplication;
  std::ostream* log = nullptr;  // where the two fatal start-up errors go
};

// Start-up steps of areas that are not part of every build yet. Empty hooks are skipped.
struct StartupHooks {
  std::function<void(App&)> startUpdates;
};
StartupHooks& startupHooks();

inline constexpr const char* kNewNoteScript =
    "window.dispatchEvent(new Event('pindral-new-note'))";

WindowOptions mainWindowOptions();
WindowOptions pageWindowOptions(const std::string& name, const std::string& path);

// Runs the application; returns the process's exit status.
int runPindral(const StartupEnvironment& env);

// The App of the running process (null before start-up step 1).
App* runningApp();

}  // namespace pindral
