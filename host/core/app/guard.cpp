// The guard over unsaved work and a running recording: per-window marks reported by the pages,
// the closing check, the quit question, reload, and the shutdown action.
#include <atomic>
#include <memory>
#include <utility>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/host_steps.h"
#include "core/app/registry.h"
#include "core/app/system_hold.h"
#include "core/base/main_queue.h"
#include "core/base/task.h"
#include "core/shell/shell.h"

namespace pindral {
namespace {

// Every question below is asked with confirmChoice, which is true only for the second button; a
// false answer, which is also what a missing hook gives, keeps things as they are.
constexpr const char* kRecordingTitle = "Recording in progress";
constexpr const char* kRecordingMessage =
    "Pindral is still recording. Stop the recording and save its transcript first?";
constexpr const char* kUnsavedTitle = "Unsaved changes";
constexpr const char* kUnsavedKeepOpen =
    "Your changes have not been saved to your account. Keep Pindral open to save or export them.";
constexpr const char* kUnsavedReload =
    "Your changes have not been saved to your account. Reloading now may discard them.";

// Asks the shell to quit again; does nothing without a shell handle. It is the action retried once
// a held recording stops, and the last step after "Quit anyway".
void requestQuitOnMain() {
  if (auto shell = shellHandle()) shell->requestQuit();
}

// SetRecording ignores the calling window: recording is one process-wide flag, while the two
// unsaved marks are kept per window.
const BindingRegistration kGuardBindings([](Bindings& b, App& app) {
  b.add("SetUnsaved", [&app](const Caller& c, bool v) { app.SetUnsaved(c, v); });
  b.add("SetFileUnsaved", [&app](const Caller& c, bool v) { app.SetFileUnsaved(c, v); });
  b.add("SetRecording", [&app](const Caller&, bool v) { app.SetRecording(v); });
});

}  // namespace

// A window is either present with true or absent, so an empty map means nothing is unsaved;
// clearing an unknown window changes nothing. The shutdown need is reported after the lock is
// released.
void App::SetUnsaved(const Caller& caller, bool value) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (value) {
      unsaved[caller.window] = true;
    } else {
      unsaved.erase(caller.window);
    }
  }
  reportShutdownNeed(*this);
}

void App::SetFileUnsaved(const Caller& caller, bool value) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (value) {
      fileUnsaved[caller.window] = true;
    } else {
      fileUnsaved.erase(caller.window);
    }
  }
  reportShutdownNeed(*this);
}

// When recording ends, the action parked by holdForRecording is taken out under the lock, so it
// starts at most once. It runs on its own task after the shutdown need is reported; a second false
// starts nothing.
void App::SetRecording(bool value) {
  std::function<void()> pending;
  {
    std::lock_guard<std::mutex> lock(mu);
    recording = value;
    if (!value) pending = std::exchange(afterRecording, nullptr);
  }
  reportShutdownNeed(*this);
  if (pending) startTask(std::move(pending));
}

bool App::dirty(const std::string& window) {
  std::lock_guard<std::mutex> lock(mu);
  return unsaved.count(window) > 0 || fileUnsaved.count(window) > 0;
}

bool App::hasUnsavedChanges() {
  std::lock_guard<std::mutex> lock(mu);
  return !unsaved.empty() || !fileUnsaved.empty();
}

// Unlike hasUnsavedChanges, this also counts a running recording.
bool App::needsShutdownAction() {
  std::lock_guard<std::mutex> lock(mu);
  return recording || !unsaved.empty() || !fileUnsaved.empty();
}

void App::forget(const std::string& window) {
  {
    std::lock_guard<std::mutex> lock(mu);
    unsaved.erase(window);
    fileUnsaved.erase(window);
  }
  reportShutdownNeed(*this);
}

void App::forgetAll() {
  {
    std::lock_guard<std::mutex> lock(mu);
    unsaved = {};
    fileUnsaved = {};
  }
  reportShutdownNeed(*this);
}

// Returns false at once when nothing is recording, so the caller goes ahead. Otherwise it returns
// true and asks on a task: "Keep recording" drops the action. "Stop and save" parks it for
// SetRecording(false) and asks the meeting bar page to stop. If recording already ended while the
// question was open, it calls SetRecording(false) itself so the action still runs.
bool App::holdForRecording(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!recording) return false;
  }
  startTask([this, action = std::move(action)]() mutable {
    if (!confirmChoice(kRecordingTitle, kRecordingMessage, "Keep recording", "Stop and save")) {
      return;
    }
    bool stillRecording;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A second hold answered before recording ends replaces the action parked by the first.
      afterRecording = std::move(action);
      stillRecording = recording;
    }
    if (!stillRecording) {
      SetRecording(false);
    } else {
      emitEvent("meeting-bar", "stop");
    }
  });
  return true;
}

// The check holds a weak pointer, so the window is not kept alive by its own check. Returning
// false refuses this close. After "Close anyway" the marks are forgotten and close runs again, and
// that second check passes because dirty is now false.
void App::guard(const std::shared_ptr<Window>& window) {
  std::weak_ptr<Window> weak = window;
  std::string name = window->name();
  window->setClosingCheck([this, weak, name]() -> bool {
    if (name == "main") {
      bool held = holdForRecording([weak] {
        if (auto w = weak.lock()) w->close();
      });
      if (held) return false;
    }
    if (dirty(name)) {
      startTask([this, weak, name] {
        if (!confirmChoice(kUnsavedTitle, kUnsavedKeepOpen, "Keep open", "Close anyway")) return;
        forget(name);
        if (auto w = weak.lock()) w->close();
      });
      return false;
    }
    forget(name);
    return true;
  });
  // A window can also end without a close request (its web view closed under automation, or the
  // whole application quitting); its marks go with it all the same.
  window->addClosedListener([this, name] { forget(name); });
}

// Returns true only when nothing is recording and no window is unsaved. Otherwise it refuses, asks
// on a task, and after "Quit anyway" forgets every mark, so the repeated quit question passes.
bool App::shouldQuit() {
  if (holdForRecording(requestQuitOnMain)) return false;
  if (!hasUnsavedChanges()) return true;
  startTask([this] {
    if (!confirmChoice(kUnsavedTitle, kUnsavedKeepOpen, "Keep open", "Quit anyway")) return;
    forgetAll();
    requestQuitOnMain();
  });
  return false;
}

// confirmChoice is called inline here, so reload blocks its caller until the question is answered;
// the menu item runs it on its own task. A held reload re-enters reload after the recording stops,
// and then checks the unsaved marks.
void App::reload(const std::string& window) {
  if (window == "main") {
    if (holdForRecording([this, window] { reload(window); })) return;
  }
  if (dirty(window)) {
    if (!confirmChoice(kUnsavedTitle, kUnsavedReload, "Keep editing", "Reload anyway")) return;
  }
  forget(window);
  if (auto stop = hostSteps().stopDictation) stop();
  reloadWindow(window);
}

// Cancels sign-in and dictation, then waits for the capture to keep its lines, bounded by
// kShutdownBound on the main queue. Without a capture step it settles at once.
void App::shutdown(std::function<void()> settled) {
  // Whichever of "lines kept" and the bound comes first settles the shutdown; the other finds
  // it settled already.
  struct Once {
    std::atomic<bool> done{false};
    std::function<void()> settled;
    // Atomic because it is written here and read in the kept callback, which may run on any
    // thread.
    std::atomic<TimerId> bound{0};
  };
  auto once = std::make_shared<Once>();
  once->settled = std::move(settled);
  auto settle = [once] {
    // exchange returns the previous value, so only the first of the timer and the kept callback
    // sees false and runs settled.
    if (once->done.exchange(true)) return;
    if (once->settled) once->settled();
  };

  HostSteps steps = hostSteps();
  if (steps.cancelLogin) steps.cancelLogin();
  if (steps.stopDictation) steps.stopDictation();
  if (!steps.stopMeetingCapture) {
    settle();
    return;
  }
  once->bound = mainQueue().postAfter(kShutdownBound, settle);
  steps.stopMeetingCapture([once, settle] {
    mainQueue().cancel(once->bound);
    settle();
  });
}

}  // namespace pindral
