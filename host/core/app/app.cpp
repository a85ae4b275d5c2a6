#include "core/app/app.h"

namespace pindral {

App::App() = default;

}  // namespace pindral
