// The window shell as the core sees it: windows with web views, events to pages, and the
// application's terminate request. The Linux implementation lives in host/linux; tests use
// FakeShell. Every method may be called from any thread: the implementation marshals onto the
// main thread itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/result.h"

namespace pindral {

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  std::string url;  // absolute URL on the local origin
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string name() const = 0;
  // Requests a close; the window's closing check decides whether it happens.
  virtual void close() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void unminimise() = 0;
  virtual void print() = 0;
  virtual void reload() = 0;
  virtual void runScript(const std::string& script) = 0;

  // The closing check runs on the main thread before every close and answers whether the close
  // may proceed. It must not wait for the user: questions go to a background task.
  virtual void setClosingCheck(std::function<bool()> check) = 0;
  // Runs after the window has closed, on a task of its own.
  virtual void addClosedListener(std::function<void()> listener) = 0;
  // Runs each time the window's page reports its runtime ready, on a task of its own.
  virtual void addRuntimeReadyListener(std::function<void()> listener) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::shared_ptr<Window> createWindow(const WindowOptions& options) = 0;
  // The focused window, or null.
  virtual std::shared_ptr<Window> currentWindow() = 0;
  virtual std::shared_ptr<Window> windowByName(const std::string& name) = 0;
  // Sends a named event with one text value to every page.
  virtual void emit(const std::string& event, const std::string& value) = 0;
  // Asks the application to terminate; the quit question answers on the main thread. Returns
  // once the request has been made.
  virtual void requestQuit() = 0;
};

// The process-wide shell handle: null until start-up has created the application.
std::shared_ptr<Shell> shellHandle();
void setShellHandle(std::shared_ptr<Shell> shell);

// Emits an event to all pages; does nothing while there is no shell.
void emitEvent(const std::string& event, const std::string& value);

}  // namespace pindral
