/*
 * Runs the process's one recording bar on the main queue. PindralMeetingBar copies the texts and
 * posts a task; that task makes or replaces the PDBar when the engine or panels differ, and then
 * shows or updates it. A shown PDBar refreshes its time and pause state every kBarRefresh through
 * a repeating timer, which is cancelled when the bar closes or is destroyed.
 */
#include "core/detection/bar.h"

#include <atomic>
#include <cstdio>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/meeting/meeting.h"

namespace pindral::meeting {
namespace {

std::atomic<BarPanels*> g_panels{nullptr};

// The process's one bar, made on the first request that builds one; main queue only.
std::shared_ptr<PDBar>& barSlot() {
  static std::shared_ptr<PDBar> bar;
  return bar;
}

std::string text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

std::string barTime(Duration elapsed) {
  long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (s < 0) s = 0;
  char buf[64];
  // e.g. 3725 seconds gives "01:02:05"; a negative duration is clamped to zero first.
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

PDBar::~PDBar() {
  if (timer_) queue_.cancel(*timer_);
}

void PDBar::showOrUpdate(const BarTitles& titles, const std::string& status) {
  std::shared_ptr<CaptureEngine> engine = engine_.lock();
  // Without a running capture the request is dropped, and no panel is built.
  if (!engine || !engine->running()) return;
  if (panel_) {
    say(status);  // the bar keeps the titles it was built with
    return;
  }
  // The panel is null here, so this only cancels a leftover timer before a new one starts.
  close();
  titles_ = titles;
  // The button and timer callbacks hold only a weak pointer, so they never keep the bar alive and
  // do nothing once it is gone.
  std::weak_ptr<PDBar> weak = weak_from_this();
  panel_ = panels_.build(
      titles_,
      [weak] {
        if (auto bar = weak.lock()) bar->toggle();
      },
      [weak] {
        if (auto bar = weak.lock()) bar->stop();
      });
  say(status);
  // One tick before the timer starts, so the time shows at once rather than after the first half
  // second.
  tick();
  timer_ = queue_.repeat(kBarRefresh, [weak] {
    if (auto bar = weak.lock()) bar->tick();
  });
  panel_->show();
}

void PDBar::toggle() {
  if (auto engine = engine_.lock()) engine->setPaused(!engine->paused());
}

void PDBar::stop() { emitMeetingEvent("bar", "stop"); }

void PDBar::tick() {
  std::shared_ptr<CaptureEngine> engine = engine_.lock();
  if (!panel_ || !engine) return;
  bool paused = engine->paused();
  panel_->setTime(barTime(engine->elapsed()));
  // The title names what the button will do: resume while paused, pause while recording.
  panel_->setPaused(paused, paused ? titles_.resume : titles_.pause);
}

void PDBar::say(const std::string& status) {
  if (panel_) panel_->setStatus(status);
}

void PDBar::close() {
  if (timer_) {
    queue_.cancel(*timer_);
    timer_.reset();
  }
  if (panel_) {
    panel_->orderOut();
    panel_.reset();
  }
}

void setBarPanels(BarPanels* panels) { g_panels.store(panels); }

void Bar(const std::string& pauseTitle, const std::string& resumeTitle,
         const std::string& stopTitle, const std::string& status) {
  CStrings c = cstrings({pauseTitle, resumeTitle, stopTitle, status});
  PindralMeetingBar(c.pointers[0], c.pointers[1], c.pointers[2], c.pointers[3]);
  c.release();
}

}  // namespace pindral::meeting

extern "C" void PindralMeetingBar(const char* pauseTitle, const char* resumeTitle,
                                  const char* stopTitle, const char* status) {
  using namespace pindral::meeting;
  BarTitles titles{text(pauseTitle), text(resumeTitle), text(stopTitle)};
  // The texts are copied into strings before posting, so the caller's pointers need not outlive
  // the call.
  pindral::mainQueue().post([titles, status = text(status)] {
    std::shared_ptr<CaptureEngine> engine = captureEngine();
    BarPanels* panels = g_panels.load();
    if (!engine || panels == nullptr || !engine->running()) return;
    auto& bar = barSlot();
    // Kept for the life of the process; made anew only when a test installs another engine or
    // other panels.
    if (!bar || bar->engine() != engine || &bar->panels() != panels) {
      if (bar) bar->close();
      bar = std::make_shared<PDBar>(pindral::mainQueue(), engine, *panels);
      // The engine holds the bar, and the bar only watches the engine.
      engine->setBar(bar);
    }
    bar->showOrUpdate(titles, status);
  });
}

namespace pindral {

void App::ShowMeetingBar(const std::string& a, const std::string& b, const std::string& c,
                         const std::string& d) {
  meeting::Bar(a, b, c, d);
}

namespace {
const BindingRegistration kBarBindings([](Bindings& b, App& app) {
  b.add("ShowMeetingBar", [&app](const Caller&, std::string pauseTitle, std::string resumeTitle,
                                 std::string stopTitle, std::string status) {
    app.ShowMeetingBar(pauseTitle, resumeTitle, stopTitle, status);
  });
});
}  // namespace

}  // namespace pindral
