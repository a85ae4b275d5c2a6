// The update integration: starts the update framework once, adds "Check for Updates…" to the
// application menu, and keeps the framework from relaunching the application while edits have
// not been saved to the account. The relaunch is then postponed until the user has saved and
// chooses the menu item again.
//
// Threads: startUpdates may be called from any task. Everything else (the native start, the menu
// item, the postpone hook and check) runs on the main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/shell/application.h"

namespace pindral::updater {

class PindralUpdateDelegate;

// The operations of the update framework that the integration uses. Main queue only.
class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  // Starts the updater at once, with `delegate` answering its postpone hook.
  virtual void startUpdater(PindralUpdateDelegate& delegate) = 0;
  // A check the user asked for; the framework shows its own progress and result windows.
  virtual void checkForUpdates() = 0;
};

// The application menu (the main menu's first submenu), as the integration needs it. Main queue.
class ApplicationMenu {
 public:
  virtual ~ApplicationMenu() = default;
  // The number of items in the application menu; none while the application has no main menu.
  virtual std::optional<std::size_t> applicationMenuSize() = 0;
  // True when the application menu already holds an item with this identity.
  virtual bool holdsItem(const std::string& id) = 0;
  virtual void insertItem(std::size_t position, MenuItem item) = 0;
};

// What the integration needs from the platform, installed once before start-up.
struct UpdatePlatform {
  // Creates the update framework's controller object (called once, on the main queue).
  std::function<std::unique_ptr<UpdateFramework>()> createFramework;
  // The application menu; null means the shell's own (ShellApplicationMenu).
  std::shared_ptr<ApplicationMenu> menu;
  // Shows a modal alert on the main queue and returns once it is dismissed. An empty button
  // title means the alert's default button.
  std::function<void(const std::string& message, const std::string& informative,
                     const std::string& button)>
      alert;
};
void setUpdatePlatform(UpdatePlatform platform);

inline constexpr const char* kCheckForUpdatesTitle = "Check for Updates\u2026";
// The identity of the menu item: what the delegate as target with `check:` as action is on macOS.
inline constexpr const char* kCheckForUpdatesId = "PindralUpdateDelegate.check:";
inline constexpr int kMenuRetries = 10;

inline constexpr const char* kSaveBeforeUpdating = "Save your note before updating";
inline constexpr const char* kPostponedText =
    "Your changes have not been saved. Save or export them, then choose Pindral > Check for "
    "Updates\u2026 to finish installing.";
inline constexpr const char* kPostponedButton = "Keep Pindral open";
inline constexpr const char* kStillUnsavedText = "Pindral will stay open until your changes are saved.";

// The delegate: created once, held for the life of the process.
class PindralUpdateDelegate {
 public:
  // The framework asks before relaunching the application to finish an update. Returns true to
  // postpone the relaunch; `installation` then finishes the installation when invoked. Main queue.
  bool shouldPostponeRelaunch(std::function<void()> installation);
  // The menu item's action: schedules the check (or the pending installation) on the main queue.
  void check();

  std::function<void()> pendingInstallation() const;
  void setPendingInstallation(std::function<void()> installation);

 private:
  void checkNow();

  mutable std::mutex mu_;  // makes the property atomic
  std::function<void()> pending_;
};

// Host side: stores the unsaved-work question (replacing an earlier one) and asks the native side
// to start. The native start does nothing after the first time.
void startUpdates(std::function<bool()> hasUnsavedChanges);

// Native side: true only when a question is set and it answers true.
bool unsavedWorkQuery();

// The application menu of the running shell application.
class ShellApplicationMenu final : public ApplicationMenu {
 public:
  std::optional<std::size_t> applicationMenuSize() override;
  bool holdsItem(const std::string& id) override;
  void insertItem(std::size_t position, MenuItem item) override;
};

// For tests: the delegate and the framework of this process (null before the native start), and
// a way back to the state before it.
PindralUpdateDelegate* updateDelegate();
UpdateFramework* updateFramework();
void resetUpdatesForTesting();

}  // namespace pindral::updater
