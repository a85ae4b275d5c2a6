// The window shell's application: created once with its options, given a menu, run until it
// ends. The Linux implementation is host/linux/gtk_shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/shell/http.h"
#include "core/shell/shell.h"

namespace pindral {

// Standard items whose behaviour the platform supplies.
enum class MenuRole {
  kNone,
  kAbout,
  kHide,
  kQuit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kPasteAndMatchStyle,
  kDelete,
  kSelectAll,
  kMinimise,
  kZoom,
  kBringAllToFront,
};

struct MenuItem {
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+n" style; empty for none
  MenuRole role = MenuRole::kNone;
  std::function<void()> action;  // for kNone; runs on a task of its own
  bool separatorBefore = false;
  std::string id;  // identifies an item added after start-up, so it is never added twice
};

struct Menu {
  std::string label;
  std::vector<MenuItem> items;
};

struct ApplicationOptions {
  std::string name;
  Handler assets;                          // every request to the local origin
  std::function<bool()> quitQuestion;      // answered on the main thread
  // Runs once when the application ends, on the main thread. It calls `settled` (on any thread)
  // when its work is done; the shell keeps the main loop turning until then.
  std::function<void(std::function<void()> settled)> shutdown;
};

class ShellApplication : public Shell {
 public:
  virtual void setMenu(std::vector<Menu> menu) = 0;
  // The menu last set; empty before the first setMenu.
  virtual std::vector<Menu> menu() const = 0;
  // Runs on the main thread for every URL the system hands to the application.
  virtual void onLaunchedWithURL(std::function<void(const std::string& url)> listener) = 0;
  // Called (from any thread) when a window's page runtime reports ready; runs that window's
  // runtime-ready listeners.
  virtual void runtimeReady(const std::string& window) = 0;
  // Runs the main loop until the application ends.
  virtual Status run() = 0;
};

}  // namespace pindral
