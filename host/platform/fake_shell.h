// A shell for tests: records events, window operations and quit requests, and lets a test play
// the window manager (close a window through its closing check, report a page ready).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/shell/application.h"

namespace pindral {

// Records each operation as a string, in call order, for operations() to return; close() records
// "close" before running the closing check, so the operation is recorded even when the check
// refuses and the window stays open.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}

  std::string name() const override { return options_.name; }
  void close() override {
    record("close");
    tryClose();
  }
  void show() override { record("show"); }
  void focus() override { record("focus"); }
  void unminimise() override { record("unminimise"); }
  void print() override { record("print"); }
  void reload() override { record("reload"); }
  void runScript(const std::string& script) override { record("script:" + script); }
  // Only one check is kept: a later call replaces the earlier one, and an empty function lets
  // every close through.
  void setClosingCheck(std::function<bool()> check) override {
    std::lock_guard<std::mutex> lock(mu_);
    check_ = std::move(check);
  }
  void addClosedListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    closedListeners_.push_back(std::move(listener));
  }
  void addRuntimeReadyListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    readyListeners_.push_back(std::move(listener));
  }

  // Runs the closing check as the window manager would; closes the window when it allows.
  bool tryClose() {
    // The check and listeners are copied under the lock and called outside it, so they may call
    // back into this window, for example operations() or closed(), without deadlocking on mu_.
    std::function<bool()> check;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Once the window is closed, further attempts report success without running the check or
      // the closed listeners again.
      if (closed_) return true;
      check = check_;
    }
    if (check && !check()) return false;
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      listeners = closedListeners_;
    }
    // Listeners run in the order they were added.
    for (auto& l : listeners) l();
    return true;
  }
  // No flag limits this: each call runs every ready listener again, so a test that fires twice
  // sees each listener called twice.
  void fireReady() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners = readyListeners_;
    }
    for (auto& l : listeners) l();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ops_;
  }
  const WindowOptions& options() const { return options_; }

 private:
  void record(std::string op) {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.push_back(std::move(op));
  }

  WindowOptions options_;
  mutable std::mutex mu_;
  std::function<bool()> check_;
  std::vector<std::function<void()>> closedListeners_;
  std::vector<std::function<void()>> readyListeners_;
  std::vector<std::string> ops_;
  bool closed_ = false;
};

// Windows are kept by name. currentWindow() stays null until setCurrent names a window that
// exists, and events, quit requests and the menu are only stored for the test to read.
class FakeShell final : public ShellApplication {
 public:
  std::shared_ptr<Window> createWindow(const WindowOptions& options) override {
    auto w = std::make_shared<FakeWindow>(options);
    std::lock_guard<std::mutex> lock(mu_);
    // A second window with the same name replaces the map entry, so fake(name) returns the newer
    // window. order_ still lists the name twice, and the older window lives on while its caller
    // holds it.
    windows_[options.name] = w;
    order_.push_back(options.name);
    return w;
  }
  std::shared_ptr<Window> currentWindow() override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = windows_.find(current_);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Window> windowByName(const std::string& name) override { return fake(name); }
  void emit(const std::string& event, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(event, value);
  }
  void requestQuit() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++quitRequests_;
  }
  void setMenu(std::vector<Menu> menu) override {
    std::lock_guard<std::mutex> lock(mu_);
    menu_ = std::move(menu);
  }
  void onLaunchedWithURL(std::function<void(const std::string&)> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    urlListener_ = std::move(listener);
  }
  void runtimeReady(const std::string& window) override {
    // A name with no window is ignored, so marking an unknown window ready does nothing.
    if (auto w = fake(window)) w->fireReady();
  }
  Status run() override {
    std::function<Status()> body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The body is copied out so it runs without the lock and may itself call emit, requestQuit
      // or setRunBody. Without a body, run() returns success at once.
      body = runBody_;
    }
    return body ? body() : okStatus();
  }

  // --- Test controls ---------------------------------------------------------------------------
  std::shared_ptr<FakeWindow> fake(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second;
  }
  void setCurrent(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(name);
  }
  void setRunBody(std::function<Status()> body) {
    std::lock_guard<std::mutex> lock(mu_);
    runBody_ = std::move(body);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int quitRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return quitRequests_;
  }
  std::vector<Menu> menu() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return menu_;
  }
  std::vector<std::string> windowOrder() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  void launchWithURL(const std::string& url) {
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the latest listener from onLaunchedWithURL is kept; with none registered, the URL is
      // dropped.
      listener = urlListener_;
    }
    if (listener) listener(url);
  }

 private:
  // Guards every member below it; the const readers lock it too, hence mutable.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::string> order_;
  std::string current_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<Menu> menu_;
  std::function<void(const std::string&)> urlListener_;
  std::function<Status()> runBody_;
  int quitRequests_ = 0;
};

}  // namespace pindral
