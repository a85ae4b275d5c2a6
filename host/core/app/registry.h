// Areas register their bindings here with a static BindingRegistration in their own source file.
// The core is built as an object library, so every registration in it is linked.
#pragma once

#include <functional>
#include <vector>

#include "core/app/app.h"
#include "core/app/bindings.h"

namespace pindral {

using RegisterFn = std::function<void(Bindings&, App&)>;

struct BindingRegistration {
  explicit BindingRegistration(RegisterFn fn);
};

// Builds the table of every registered binding, bound to `app`.
void registerAllBindings(Bindings& bindings, App& app);

}  // namespace pindral
