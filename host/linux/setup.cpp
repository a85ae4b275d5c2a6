/*
 * Collects installers from LinuxSetup constructions and runs them in order on
 * installLinuxBackends.
 */
#include "linux/setup.h"

#include <vector>

namespace pindral::linux_backend {
namespace {
std::vector<std::function<void()>>& installers() {
  // Created on first use, so static registrations in other files find it ready.
  static std::vector<std::function<void()>> list;
  return list;
}
}  // namespace

LinuxSetup::LinuxSetup(std::function<void()> install) { installers().push_back(std::move(install)); }

void installLinuxBackends() {
  for (const auto& install : installers()) install();
}

}  // namespace pindral::linux_backend
