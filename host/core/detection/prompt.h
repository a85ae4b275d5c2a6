// The meeting prompt: a small floating panel that asks the user a question about recording with
// two or three buttons, and reports which one was pressed as the meeting event "prompt" with
// "<kind>:<action>". The page chooses every text; at most one prompt is on screen.
//
// Threads: PDPrompt and its panel live on the main queue. The native entries copy their texts
// and post there, so requests are handled in the order they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pindral::meeting {

// What one prompt panel shows. The first button is the default one (Return presses it).
struct PromptContent {
  std::string message;               // plain text, wrapped
  std::vector<std::string> buttons;  // titles, left to right: accept, dismiss and maybe off
};

// A panel on screen; dropping it without orderOut must also remove it.
class PromptPanel {
 public:
  virtual ~PromptPanel() = default;
  virtual void orderOut() = 0;
};

// Builds and shows panels. `pressed` is called on the main queue with the index of the button.
class PromptPanels {
 public:
  virtual ~PromptPanels() = default;
  virtual std::unique_ptr<PromptPanel> show(const PromptContent& content,
                                            std::function<void(int button)> pressed) = 0;
};

class PDPrompt {
 public:
  explicit PDPrompt(PromptPanels& panels) : panels_(panels) {}

  // Replaces any prompt on screen (without a report) by a new one. An empty `off` title means
  // two buttons.
  void show(const std::string& kind, const std::string& message, const std::string& accept,
            const std::string& dismiss, const std::string& off);
  void accept() { close("accept"); }
  void dismiss() { close("dismiss"); }
  void off() { close("off"); }
  // Removes the panel; with an action, reports "<kind>:<action>".
  void close(const std::optional<std::string>& action);

  bool shown() const { return panel_ != nullptr; }
  const std::string& kind() const { return kind_; }
  PromptPanels& panels() const { return panels_; }

 private:
  void pressed(std::uint64_t shownAs, int button);

  PromptPanels& panels_;
  std::unique_ptr<PromptPanel> panel_;
  std::string kind_;
  std::uint64_t shows_ = 0;  // tells a press on the current panel from one on a replaced one
};

// The platform's panels for the process's one PDPrompt; installed at start-up (tests install
// fakes). Without them, prompt requests are dropped.
void setPromptPanels(PromptPanels* panels);

// Host side: hands the five texts to PindralMeetingPrompt.
void Prompt(const std::string& kind, const std::string& message, const std::string& accept,
            const std::string& dismiss, const std::string& off);

}  // namespace pindral::meeting

extern "C" {
// Copy the texts and queue the work on the main queue; return at once.
void PindralMeetingPrompt(const char* kind, const char* message, const char* accept,
                          const char* dismiss, const char* off);
void PindralMeetingPromptClose(void);
}
