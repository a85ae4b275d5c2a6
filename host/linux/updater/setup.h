// The updater's Linux wiring: the GTK windows and alert, the relaunch, and the start-up hook.
#pragma once

#include <string>

namespace pindral::linux_backend {

// Replaces the deployment's feed URL and update key; for end-to-end tests, which sign their own
// archives with a throw-away key. main() honours it only together with --automation.
void setUpdateSettingsForTesting(std::string feedUrl, std::string publicKey);

}  // namespace pindral::linux_backend
