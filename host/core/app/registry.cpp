/*
 * Collects registration functions in a function-local static list as static objects are built.
 * registerAllBindings runs them in the order they were added.
 */
#include "core/app/registry.h"

namespace pindral {
namespace {
std::vector<RegisterFn>& registrations() {
  static std::vector<RegisterFn> fns;
  return fns;
}
}  // namespace

BindingRegistration::BindingRegistration(RegisterFn fn) {
  registrations().push_back(std::move(fn));
}

void registerAllBindings(Bindings& bindings, App& app) {
  for (const auto& fn : registrations()) fn(bindings, app);
}

}  // namespace pindral
