// Fake prompt and bar panels for unit tests: they record what they show and let a test press
// their buttons as a user would.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/detection/bar.h"
#include "core/detection/prompt.h"

namespace pindral::meeting {

// Each show() stores its content and press callback in a shared record that the returned panel
// also holds, so a test can read or press a prompt even after the code under test has dropped its
// panel.
struct FakePromptPanels final : PromptPanels {
  struct Shown {
    PromptContent content;
    std::function<void(int)> pressed;
    bool onScreen = true;
  };
  struct Panel final : PromptPanel {
    std::shared_ptr<Shown> shown;
    void orderOut() override { shown->onScreen = false; }
    // Destroying a panel also counts as taking it off screen, so onScreen() leaves out prompts
    // that were released without being ordered out.
    ~Panel() override { shown->onScreen = false; }
  };
  std::unique_ptr<PromptPanel> show(const PromptContent& content,
                                    std::function<void(int)> pressed) override {
    auto shown = std::make_shared<Shown>(Shown{content, std::move(pressed)});
    all.push_back(shown);
    auto panel = std::make_unique<Panel>();
    panel->shown = shown;
    return panel;
  }
  int onScreen() const {
    int n = 0;
    for (const auto& s : all) n += s->onScreen ? 1 : 0;
    return n;
  }
  // Return presses the default button, the first one, as the window toolkit does.
  void pressReturn(std::size_t panel) { all.at(panel)->pressed(0); }

  std::vector<std::shared_ptr<Shown>> all;
};

// build() keeps every bar's state in all, newest last; a bar stays off screen until its show() is
// called.
struct FakeBarPanels final : BarPanels {
  struct State {
    BarTitles titles;
    std::function<void()> toggle, stop;
    std::string time, status, toggleTitle;
    bool paused = false, onScreen = false;
    int refits = 0;
  };
  struct Panel final : BarPanel {
    std::shared_ptr<State> s;
    void setTime(const std::string& text) override { s->time = text; }
    void setPaused(bool paused, const std::string& title) override {
      s->paused = paused;
      s->toggleTitle = title;
    }
    void setStatus(const std::string& text) override {
      s->status = text;
      // refits counts every setStatus call, including calls with unchanged text.
      ++s->refits;
    }
    void show() override { s->onScreen = true; }
    void orderOut() override { s->onScreen = false; }
  };
  std::unique_ptr<BarPanel> build(const BarTitles& titles, std::function<void()> toggle,
                                  std::function<void()> stop) override {
    auto state = std::make_shared<State>();
    state->titles = titles;
    state->toggle = std::move(toggle);
    state->stop = std::move(stop);
    all.push_back(state);
    auto panel = std::make_unique<Panel>();
    panel->s = state;
    return panel;
  }
  std::vector<std::shared_ptr<State>> all;
};

}  // namespace pindral::meeting
