/*
 * Holds the process-wide shell pointer under a mutex; each reader takes its own shared copy, and
 * emitEvent skips the event while the pointer is null.
 */
#include "core/shell/shell.h"

#include <mutex>

namespace pindral {
namespace {
std::mutex g_shellMu;
std::shared_ptr<Shell> g_shell;
}  // namespace

std::shared_ptr<Shell> shellHandle() {
  std::lock_guard<std::mutex> lock(g_shellMu);
  return g_shell;
}

void setShellHandle(std::shared_ptr<Shell> shell) {
  std::lock_guard<std::mutex> lock(g_shellMu);
  g_shell = std::move(shell);
}

void emitEvent(const std::string& event, const std::string& value) {
  if (auto shell = shellHandle()) shell->emit(event, value);
}

}  // namespace pindral
