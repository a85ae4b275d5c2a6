// The window shell on GTK 3 and WebKitGTK 4.1: one WebKitWebContext, the local origin's custom
// scheme, windows with web views, the menu bar, events to pages, and the quit sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/shell/application.h"

namespace pindral::linux_backend {

struct ShellFlags {
  // Lets WebKitWebDriver control the app's web views. Only ever set from the command line.
  bool automation = false;
  // URLs given on the command line: opened by this instance, or handed to the one already
  // running.
  std::vector<std::string> urls;
  // Takes the application's name over from a running instance, which then quits: how an updated
  // version replaces the one that installed it.
  bool replace = false;
};

// Returns null when another instance already runs; the URLs have then been handed to it.
std::shared_ptr<ShellApplication> createGtkShell(ApplicationOptions options, ShellFlags flags);

// Installs the GTK implementations of the platform hooks (alerts, panels, browser, print,
// reload).
void installGtkHooks();

}  // namespace pindral::linux_backend
