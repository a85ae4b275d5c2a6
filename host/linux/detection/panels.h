// The meeting prompt and the recording bar as GTK 3 windows: undecorated, above other windows,
// never taking the keyboard focus (neither when shown nor when clicked), on every workspace and
// without a taskbar entry, placed from the primary monitor's work area.
//
// Threads: everything here runs on the GTK main thread, which is the main queue.
#pragma once

#include "core/detection/bar.h"
#include "core/detection/prompt.h"

namespace pindral::linux_backend {

class GtkPromptPanels final : public meeting::PromptPanels {
 public:
  std::unique_ptr<meeting::PromptPanel> show(const meeting::PromptContent& content,
                                             std::function<void(int)> pressed) override;
};

class GtkBarPanels final : public meeting::BarPanels {
 public:
  std::unique_ptr<meeting::BarPanel> build(const meeting::BarTitles& titles,
                                           std::function<void()> toggle,
                                           std::function<void()> stop) override;
};

}  // namespace pindral::linux_backend
