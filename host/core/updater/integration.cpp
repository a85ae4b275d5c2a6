/*
 * Connects the update framework to the application. startUpdates stores the unsaved-work question
 * under a reader-writer lock and posts nativeStart. nativeStart creates the delegate and the
 * framework controller once, starts the updater and adds the menu item. The delegate postpones a
 * relaunch while unsavedWorkQuery says work is unsaved and keeps the installation as pending. A
 * later check then runs that installation instead of a new check. Native state lives in one
 * never-destroyed object that is used on the main queue.
 */
#include "core/updater/integration.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/base/main_queue.h"

namespace pindral::updater {
namespace {

// The unsaved-work question, replaced only under the write lock.
std::shared_mutex g_questionMu;
std::function<bool()> g_question;

// Native state, main queue only.
struct NativeState {
  UpdatePlatform platform;
  std::unique_ptr<PindralUpdateDelegate> delegate;
  std::unique_ptr<UpdateFramework> controller;
};
std::mutex g_platformMu;  // guards the platform between installation and the native start
NativeState& native() {
  static NativeState* state = new NativeState;  // never destroyed: held for the process's life
  return *state;
}

void showAlert(const std::string& message, const std::string& informative,
               const std::string& button) {
  // Without an alert callback the alert is silently skipped, though the postponement still
  // happens.
  if (native().platform.alert) native().platform.alert(message, informative, button);
}

ApplicationMenu& menu() {
  static ShellApplicationMenu shellMenu;
  if (native().platform.menu) return *native().platform.menu;
  return shellMenu;
}

// Inserts the menu item, trying again every second while the application has no main menu.
void insertMenuItem(int retriesLeft) {
  // With kMenuRetries = 10 this tries up to eleven times, about ten seconds in all.
  std::optional<std::size_t> size = menu().applicationMenuSize();
  if (!size) {
    if (retriesLeft > 0) {
      mainQueue().postAfter(std::chrono::seconds(1),
                            [retriesLeft] { insertMenuItem(retriesLeft - 1); });
    }
    return;
  }
  // Keeps a second start or a retry from adding a duplicate item.
  if (menu().holdsItem(kCheckForUpdatesId)) return;
  MenuItem item;
  item.label = kCheckForUpdatesTitle;
  item.id = kCheckForUpdatesId;
  item.action = [] {
    // The delegate is looked up when the item is chosen, so after resetUpdatesForTesting the item
    // does nothing.
    if (auto* delegate = updateDelegate()) delegate->check();
  };
  // The item goes at index 1, just after the first item. With 0 or 1 items that index is the end:
  // size 0 gives 0, size 1 gives 1.
  menu().insertItem(*size < 2 ? *size : 1, std::move(item));
}

void nativeStart() {
  NativeState& state = native();
  // A controller already exists, so this is not the first start and nothing more is done.
  if (state.controller) return;
  {
    std::lock_guard<std::mutex> lock(g_platformMu);
    if (!state.platform.createFramework) return;  // no framework on this platform
  }
  state.delegate = std::make_unique<PindralUpdateDelegate>();
  state.controller = state.platform.createFramework();
  state.controller->startUpdater(*state.delegate);
  insertMenuItem(kMenuRetries);
}

}  // namespace

void setUpdatePlatform(UpdatePlatform platform) {
  std::lock_guard<std::mutex> lock(g_platformMu);
  native().platform = std::move(platform);
}

bool PindralUpdateDelegate::shouldPostponeRelaunch(std::function<void()> installation) {
  // With no question set this is false and the framework relaunches at once.
  if (!unsavedWorkQuery()) return false;
  // Stored before the modal alert, so the installation is pending by the time the user can act.
  setPendingInstallation(std::move(installation));
  showAlert(kSaveBeforeUpdating, kPostponedText, kPostponedButton);
  return true;
}

void PindralUpdateDelegate::check() {
  mainQueue().post([this] { checkNow(); });
}

void PindralUpdateDelegate::checkNow() {
  if (!pendingInstallation()) {
    if (auto* controller = updateFramework()) controller->checkForUpdates();
    return;
  }
  // Still unsaved: the installation stays pending and the alert uses its default button.
  if (unsavedWorkQuery()) {
    showAlert(kSaveBeforeUpdating, kStillUnsavedText, "");
    return;
  }
  std::function<void()> installation = pendingInstallation();
  // Cleared before it is invoked, so a check that comes in during the installation cannot run it a
  // second time.
  setPendingInstallation(nullptr);
  if (installation) installation();
}

std::function<void()> PindralUpdateDelegate::pendingInstallation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

void PindralUpdateDelegate::setPendingInstallation(std::function<void()> installation) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = std::move(installation);
}

void startUpdates(std::function<bool()> hasUnsavedChanges) {
  {
    std::unique_lock<std::shared_mutex> lock(g_questionMu);
    g_question = std::move(hasUnsavedChanges);
  }
  mainQueue().post(nativeStart);
}

bool unsavedWorkQuery() {
  std::function<bool()> question;
  {
    std::shared_lock<std::shared_mutex> lock(g_questionMu);
    question = g_question;
  }
  // Asked outside the lock: the question takes App's own lock.
  return question && question();
}

std::optional<std::size_t> ShellApplicationMenu::applicationMenuSize() {
  // A shell handle that is not a ShellApplication counts as having no main menu.
  auto shell = std::dynamic_pointer_cast<ShellApplication>(shellHandle());
  if (!shell) return std::nullopt;
  // menus is a local vector. Changes reach the shell only through setMenu, as insertItem does.
  std::vector<Menu> menus = shell->menu();
  if (menus.empty()) return std::nullopt;
  return menus.front().items.size();
}

bool ShellApplicationMenu::holdsItem(const std::string& id) {
  auto shell = std::dynamic_pointer_cast<ShellApplication>(shellHandle());
  if (!shell) return false;
  std::vector<Menu> menus = shell->menu();
  if (menus.empty()) return false;
  for (const MenuItem& item : menus.front().items) {
    if (item.id == id) return true;
  }
  return false;
}

void ShellApplicationMenu::insertItem(std::size_t position, MenuItem item) {
  auto shell = std::dynamic_pointer_cast<ShellApplication>(shellHandle());
  if (!shell) return;
  std::vector<Menu> menus = shell->menu();
  if (menus.empty()) return;
  auto& items = menus.front().items;
  // Positions past the end are clamped to an append.
  if (position > items.size()) position = items.size();
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  shell->setMenu(std::move(menus));
}

PindralUpdateDelegate* updateDelegate() { return native().delegate.get(); }
UpdateFramework* updateFramework() { return native().controller.get(); }

void resetUpdatesForTesting() {
  {
    std::unique_lock<std::shared_mutex> lock(g_questionMu);
    g_question = nullptr;
  }
  // The controller goes first, so the delegate it was started with outlives it.
  native().controller.reset();
  native().delegate.reset();
}

}  // namespace pindral::updater
