/*
 * Holds the single HostSteps set under a mutex; hostSteps returns a copy, so callers run the steps
 * without holding the lock.
 */
#include "core/app/host_steps.h"

namespace pindral {
namespace {
std::mutex g_mu;
HostSteps& slot() {
  static HostSteps steps;
  return steps;
}
}  // namespace

HostSteps hostSteps() {
  std::lock_guard<std::mutex> lock(g_mu);
  return slot();
}

void setHostSteps(HostSteps steps) {
  std::lock_guard<std::mutex> lock(g_mu);
  slot() = std::move(steps);
}

}  // namespace pindral
