// Background tasks: every binding call, window-event listener and question to the user runs on a
// task of its own, never on the main thread. A task that throws is contained: the exception is
// swallowed so it can never take the process down.
#pragma once

#include <functional>

namespace pindral {

using TaskRunner = std::function<void(std::function<void()>)>;

// Starts `task` on a new background thread (or through the runner a test installed).
void startTask(std::function<void()> task);

// Replaces the runner; returns the previous one. Tests install TrackedTasks' runner.
TaskRunner setTaskRunner(TaskRunner runner);

}  // namespace pindral
