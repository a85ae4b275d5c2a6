// The recording bar: a small floating bar at the top centre of the screen that shows, while a
// recording runs, a dot, the recorded time, an optional status text, a pause/resume button and a
// stop button. It reads the capture engine's clock and pause state and calls its pause routine;
// its stop button only tells the page ("bar" "stop"). The engine closes it when capture ends.
//
// Threads: PDBar, its panel and its refresh timer live on the main queue, as does the engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/main_queue.h"
#include "core/meeting/capture.h"

namespace pindral::meeting {

inline constexpr Duration kBarRefresh = std::chrono::milliseconds(500);

struct BarTitles {
  std::string pause;   // the toggle's accessible name and tool tip while recording
  std::string resume;  // the same while paused
  std::string stop;    // the stop button's accessible name and tool tip
};

// The bar's panel. Every call runs on the main queue.
class BarPanel {
 public:
  virtual ~BarPanel() = default;
  virtual void setTime(const std::string& text) = 0;
  // Red dot and pause symbol while recording; grey dot and play symbol while paused. `title` is
  // the toggle's accessible name and tool tip.
  virtual void setPaused(bool paused, const std::string& title) = 0;
  // Plain text; an empty one hides the label. A shown panel refits to its content keeping its
  // top-left corner.
  virtual void setStatus(const std::string& text) = 0;
  // Places the panel at the top centre of the work area and shows it without taking focus.
  virtual void show() = 0;
  virtual void orderOut() = 0;
};

class BarPanels {
 public:
  virtual ~BarPanels() = default;
  // `toggle` and `stop` are called on the main queue when their buttons are pressed.
  virtual std::unique_ptr<BarPanel> build(const BarTitles& titles, std::function<void()> toggle,
                                          std::function<void()> stop) = 0;
};

// "%02ld:%02ld:%02ld" of whole seconds; hours are not wrapped.
std::string barTime(Duration elapsed);

class PDBar final : public RecordingBarView, public std::enable_shared_from_this<PDBar> {
 public:
  // The engine holds the bar, so the bar only watches the engine.
  PDBar(MainQueue& queue, std::weak_ptr<CaptureEngine> engine, BarPanels& panels)
      : queue_(queue), engine_(std::move(engine)), panels_(panels) {}
  ~PDBar() override;

  // Builds and shows the bar while a recording runs; when it is shown already, only the status
  // changes. Without a recording the request is dropped.
  void showOrUpdate(const BarTitles& titles, const std::string& status);

  void toggle();
  void stop();
  void tick() override;
  void say(const std::string& status);
  void close() override;

  bool shown() const { return panel_ != nullptr; }
  std::shared_ptr<CaptureEngine> engine() const { return engine_.lock(); }
  BarPanels& panels() const { return panels_; }

 private:
  MainQueue& queue_;
  std::weak_ptr<CaptureEngine> engine_;
  BarPanels& panels_;
  std::unique_ptr<BarPanel> panel_;
  std::optional<TimerId> timer_;
  BarTitles titles_;
};

// The platform's panels for the process's one PDBar; installed at start-up (tests install
// fakes). Without them, bar requests are dropped.
void setBarPanels(BarPanels* panels);

// Host side: hands the four texts to PindralMeetingBar.
void Bar(const std::string& pauseTitle, const std::string& resumeTitle,
         const std::string& stopTitle, const std::string& status);

}  // namespace pindral::meeting

extern "C" {
// Copies the texts and queues the show-or-update on the main queue; returns at once.
void PindralMeetingBar(const char* pauseTitle, const char* resumeTitle, const char* stopTitle,
                       const char* status);
}
