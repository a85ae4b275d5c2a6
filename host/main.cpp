// Wiring only: environment defaults, the Linux backends and hooks, then start-up.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/app/startup.h"
#include "core/shell/carried_tree.h"
#include "linux/setup.h"
#include "linux/updater/setup.h"
#include "linux/shell/glib_main_queue.h"
#include "linux/shell/gtk_shell.h"

int main(int argc, char** argv) {
  using namespace pindral;
  // Blank windows on some NVIDIA and Wayland setups come from WebKit's DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  linux_backend::ShellFlags flags;
  std::string updateFeed, updateKey;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--automation") {
      flags.automation = true;
    } else if (arg == "--replace") {
      flags.replace = true;
    } else if (arg.rfind("--update-feed=", 0) == 0) {
      updateFeed = arg.substr(std::strlen("--update-feed="));
    } else if (arg.rfind("--update-key=", 0) == 0) {
      updateKey = arg.substr(std::strlen("--update-key="));
    } else if (arg.rfind("--", 0) != 0) {
      flags.urls.push_back(arg);
    }
  }

  // Never destroyed: detached tasks may still post while the process exits.
  setMainQueue(new linux_backend::GLibMainQueue);
  linux_backend::installLinuxBackends();
  // End-to-end tests serve their own feed, signed with a throw-away key; only a test session
  // (which a user never starts from the desktop) may point the updater elsewhere.
  if (flags.automation && !updateFeed.empty() && !updateKey.empty()) {
    linux_backend::setUpdateSettingsForTesting(updateFeed, updateKey);
  }
  linux_backend::installGtkHooks();

  StartupEnvironment env;
  env.carried = &carriedTree();
  env.log = &std::cerr;
  env.createApplication = [&flags](ApplicationOptions options) {
    auto shell = linux_backend::createGtkShell(std::move(options), flags);
    if (!shell) std::exit(0);  // the running instance took the URLs
    return shell;
  };
  return runPindral(env);
}
