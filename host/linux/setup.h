// Linux backends install themselves into the core's platform slots through a LinuxSetup
// registration in their own source file; main() runs every registration once at start-up,
// before the core uses any platform facility. pindral_linux is an object library, so every
// registration is linked.
#pragma once

#include <functional>

namespace pindral::linux_backend {

struct LinuxSetup {
  explicit LinuxSetup(std::function<void()> install);
};

// Runs every registered installer, in registration order.
void installLinuxBackends();

}  // namespace pindral::linux_backend
