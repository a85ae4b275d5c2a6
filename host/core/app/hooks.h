// Platform hooks: process-wide, replaceable function values for the questions and actions that
// need the desktop (alerts, save and folder panels, the browser, printing, reloading). Start-up
// installs the platform's implementations; tests install their own. The panel hooks block the
// calling task until the user answers and must never be called on the main thread.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace pindral {

using ConfirmChoiceFn = std::function<bool(const std::string& title, const std::string& message,
                                           const std::string& first, const std::string& second)>;
using PickSavePathFn = std::function<Result<std::string>(
    const std::string& suggestedName, const std::string& filterName, const std::string& pattern)>;
using PickFolderFn = std::function<Result<std::string>(const std::string& title)>;
using WindowActionFn = std::function<void(const std::string&)>;

struct Hooks {
  ConfirmChoiceFn confirmChoice;
  PickSavePathFn pickSavePath;
  PickFolderFn pickFolder;
  WindowActionFn openInBrowser;
  WindowActionFn printWindow;
  WindowActionFn reloadWindow;
};

// Replaces all hooks at once; returns the previous set so a test can restore it.
Hooks setHooks(Hooks hooks);
Hooks currentHooks();

// Calls through the current hook. Missing hooks answer "no" / cancelled / do nothing.
bool confirmChoice(const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second);
Result<std::string> pickSavePath(const std::string& suggestedName, const std::string& filterName,
                                 const std::string& pattern);
Result<std::string> pickFolder(const std::string& title);
void openInBrowser(const std::string& url);
void printWindow(const std::string& window);
void reloadWindow(const std::string& window);

}  // namespace pindral
