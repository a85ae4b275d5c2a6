/*
 * Keeps the process's one meeting prompt on the main queue. The native entries copy their texts
 * and post. The posted step makes a PDPrompt against the installed panels when needed and shows
 * it. Each show silently closes the previous panel and raises shows_, so presses from older panels
 * are ignored. Presses 0, 1 and 2 close the panel and emit "prompt" with "<kind>:accept",
 * "dismiss" or "off".
 */
#include "core/detection/prompt.h"

#include <atomic>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/base/main_queue.h"
#include "core/meeting/meeting.h"

namespace pindral::meeting {
namespace {

// Atomic because setPromptPanels may run on another thread than the main queue that reads it.
std::atomic<PromptPanels*> g_panels{nullptr};

// The process's one prompt, made on the first show request; main queue only.
std::unique_ptr<PDPrompt>& promptSlot() {
  static std::unique_ptr<PDPrompt> prompt;
  return prompt;
}

std::string text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

void PDPrompt::show(const std::string& kind, const std::string& message, const std::string& accept,
                    const std::string& dismiss, const std::string& off) {
  // A new show removes the old panel without reporting an action.
  close(std::nullopt);
  kind_ = kind;
  PromptContent content{message, {accept, dismiss}};
  // With an empty off title only buttons 0 and 1 exist.
  if (!off.empty()) content.buttons.push_back(off);
  std::uint64_t shownAs = ++shows_;
  panel_ = panels_.show(content, [this, shownAs](int button) { pressed(shownAs, button); });
}

void PDPrompt::pressed(std::uint64_t shownAs, int button) {
  // A press that reaches us after its panel was replaced or closed reports nothing.
  if (shownAs != shows_ || !panel_) return;
  switch (button) {
    case 0:
      accept();
      break;
    case 1:
      dismiss();
      break;
    case 2:
      off();
      break;
    default:
      break;
  }
}

void PDPrompt::close(const std::optional<std::string>& action) {
  std::string kind = kind_;
  if (panel_) {
    panel_->orderOut();
    panel_.reset();
  }
  if (action) emitMeetingEvent("prompt", kind + ":" + *action);
}

void setPromptPanels(PromptPanels* panels) { g_panels.store(panels); }

void Prompt(const std::string& kind, const std::string& message, const std::string& accept,
            const std::string& dismiss, const std::string& off) {
  // PindralMeetingPrompt copies every text before it returns, so these pointers need to live only
  // for the call.
  CStrings c = cstrings({kind, message, accept, dismiss, off});
  PindralMeetingPrompt(c.pointers[0], c.pointers[1], c.pointers[2], c.pointers[3], c.pointers[4]);
  c.release();
}

}  // namespace pindral::meeting

extern "C" void PindralMeetingPrompt(const char* kind, const char* message, const char* accept,
                                     const char* dismiss, const char* off) {
  using namespace pindral::meeting;
  // text turns a null pointer into "", and the copies go into the posted step.
  pindral::mainQueue().post([kind = text(kind), message = text(message), accept = text(accept),
                             dismiss = text(dismiss), off = text(off)] {
    auto& prompt = promptSlot();
    PromptPanels* panels = g_panels.load();
    // Without installed panels the request is dropped.
    if (panels == nullptr) return;
    // Kept for the life of the process; made anew only when a test installs other panels.
    if (!prompt || &prompt->panels() != panels) prompt = std::make_unique<PDPrompt>(*panels);
    prompt->show(kind, message, accept, dismiss, off);
  });
}

extern "C" void PindralMeetingPromptClose(void) {
  using namespace pindral::meeting;
  pindral::mainQueue().post([] {
    // Closing through this entry reports no action.
    if (auto& prompt = promptSlot()) prompt->close(std::nullopt);
  });
}

namespace pindral {

void App::ShowMeetingPrompt(const std::string& a, const std::string& b, const std::string& c,
                            const std::string& d, const std::string& e) {
  meeting::Prompt(a, b, c, d, e);
}

void App::CloseMeetingPrompt() { PindralMeetingPromptClose(); }

namespace {
const BindingRegistration kPromptBindings([](Bindings& b, App& app) {
  b.add("ShowMeetingPrompt", [&app](const Caller&, std::string kind, std::string message,
                                    std::string accept, std::string dismiss, std::string off) {
    app.ShowMeetingPrompt(kind, message, accept, dismiss, off);
  });
  b.add("CloseMeetingPrompt", [&app](const Caller&) { app.CloseMeetingPrompt(); });
});
}  // namespace

}  // namespace pindral
