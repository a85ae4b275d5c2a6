// The update framework's windows on GTK: one "Software Update" window whose content follows the
// check (checking, up to date, available with release notes, download progress, errors), and
// the modal alert of the postpone rules. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "core/updater/updater.h"

namespace pindral::linux_backend {

std::shared_ptr<updater::UpdaterWindows> makeGtkUpdaterWindows();

// A modal alert with `message` as its headline; returns once dismissed. An empty button title
// means the default "OK".
void showUpdateAlert(const std::string& message, const std::string& informative,
                     const std::string& button);

}  // namespace pindral::linux_backend
