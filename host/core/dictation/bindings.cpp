// The dictation bindings of App: StartDictation and StopDictation.
#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/dictation/dictation.h"
#include "core/shell/shell.h"

namespace pindral {

void App::StartDictation(const std::string& locale) {
  // emitEvent does nothing while there is no shell, so reports then go nowhere.
  dictation::Start(
      locale, [](const std::string& text) { emitEvent("dictation", text); },
      [](const std::string& reason) { emitEvent("dictation-end", reason); });
}

void App::StopDictation() { dictation::Stop(); }

namespace {
const BindingRegistration kDictationBindings([](Bindings& b, App& app) {
  b.add("StartDictation",
        [&app](const Caller&, std::string locale) { app.StartDictation(locale); });
  b.add("StopDictation", [&app](const Caller&) { app.StopDictation(); });
});
}  // namespace

}  // namespace pindral
