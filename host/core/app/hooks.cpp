/*
 * Keeps one process-wide Hooks set behind a mutex and calls through it. Each wrapper copies the
 * current set under the lock and calls the chosen function after the lock is released, so a hook
 * may block on the user for a long time without holding up setHooks or other callers.
 */
#include "core/app/hooks.h"

#include <mutex>

namespace pindral {
namespace {
std::mutex g_hooksMu;
// A function-local static, built on first use, so it exists whenever any wrapper is first called.
Hooks& slot() {
  static Hooks hooks;
  return hooks;
}
}  // namespace

Hooks setHooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooksMu);
  Hooks old = std::move(slot());
  slot() = std::move(hooks);
  return old;
}

Hooks currentHooks() {
  std::lock_guard<std::mutex> lock(g_hooksMu);
  return slot();
}

bool confirmChoice(const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second) {
  auto fn = currentHooks().confirmChoice;
  return fn ? fn(title, message, first, second) : false;
}

Result<std::string> pickSavePath(const std::string& suggestedName, const std::string& filterName,
                                 const std::string& pattern) {
  auto fn = currentHooks().pickSavePath;
  // A missing save or folder hook gives an empty path with no error, the same answer callers get
  // for a cancelled panel.
  return fn ? fn(suggestedName, filterName, pattern) : Result<std::string>(std::string());
}

Result<std::string> pickFolder(const std::string& title) {
  auto fn = currentHooks().pickFolder;
  return fn ? fn(title) : Result<std::string>(std::string());
}

void openInBrowser(const std::string& url) {
  if (auto fn = currentHooks().openInBrowser) fn(url);
}
void printWindow(const std::string& window) {
  if (auto fn = currentHooks().printWindow) fn(window);
}
void reloadWindow(const std::string& window) {
  if (auto fn = currentHooks().reloadWindow) fn(window);
}

}  // namespace pindral
