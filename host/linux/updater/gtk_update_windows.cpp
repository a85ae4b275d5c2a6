/*
 * Drives one top-level GTK window through the updater's states: each show call rebuilds its
 * content through build, adds buttons through addButton and raises it through present, so only the
 * latest state is on screen (showProgress rebuilds only on its first call of a download). Button
 * actions live in actions_ until the next rebuild, and closeAnswer_ holds what closing the window
 * means, normally the default button's action. The checking state runs a pulse timer that build
 * and close remove before its bar goes. showUpdateAlert stands apart: a blocking modal dialog with
 * its own nested loop.
 */
#include "linux/updater/gtk_update_windows.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>
#include <functional>

namespace pindral::linux_backend {
namespace {

// Decimal megabytes with one place: 1,234,567 bytes gives "1.2 MB"; 32 bytes leave room for any
// 64-bit count.
std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

// The window's title names its state, so people (and tests) can tell the states apart in a
// window list.
class GtkUpdaterWindows final : public updater::UpdaterWindows {
 public:
  // Closing here destroys the window, so its delete-event handler, which holds this, cannot run
  // after the object is gone.
  ~GtkUpdaterWindows() override { close(); }

  void showChecking(std::function<void()> cancel) override {
    build("Checking for Updates", "Checking for updates\u2026", "");
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    gtk_box_pack_start(GTK_BOX(body_), bar, FALSE, FALSE, 0);
    // Pulses every 100 ms with the bar as the timer's only data, so the timer must be removed
    // before the bar is destroyed; build and close do that first.
    pulse_ = g_timeout_add(100, +[](gpointer bar) -> gboolean {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
      return G_SOURCE_CONTINUE;
    }, bar);
    // As the only and default button, Cancel also becomes what closing the window does.
    addButton("Cancel", std::move(cancel), true);
    present();
  }

  void showUpToDate(const std::string& version) override {
    build("You\u2019re up to date", "You\u2019re up to date!",
          "Pindral " + version + " is the newest version available.");
    // The button lives inside this object's window, so this outlives any click on it.
    addButton("OK", [this] { close(); }, true);
    present();
  }

  void showAvailable(const updater::Release& release, const std::string& current,
                     std::function<void(bool)> answer) override {
    std::string headline = "Pindral " + release.version + " is available";
    build(headline, headline,
          "You have " + current + ". Would you like to install the new version now?");
    // Release notes are optional; without them the body stays empty and only the question shows.
    if (!release.notes.empty()) {
      GtkWidget* notes = gtk_text_view_new();
      gtk_text_view_set_editable(GTK_TEXT_VIEW(notes), FALSE);
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes), GTK_WRAP_WORD_CHAR);
      gtk_text_view_set_left_margin(GTK_TEXT_VIEW(notes), 8);
      gtk_text_view_set_right_margin(GTK_TEXT_VIEW(notes), 8);
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)),
                               release.notes.c_str(), -1);
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), 160);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), notes);
      GtkWidget* label = gtk_label_new("Release notes:");
      gtk_widget_set_halign(label, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(body_), label, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(body_), scroll, TRUE, TRUE, 0);
    }
    // Both buttons and the close answer share one callback, so whichever fires calls the same
    // answer.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
    addButton("Later", [shared] { (*shared)(false); }, false);
    addButton("Install", [shared] { (*shared)(true); }, true);
    // Set after the buttons: adding Install as default has just made it the close answer, and
    // closing must mean Later instead.
    closeAnswer_ = [shared] { (*shared)(false); };
    present();
  }

  void showProgress(std::uint64_t received, std::uint64_t total,
                    std::function<void()> cancel) override {
    // A zero total shows an empty bar instead of dividing by zero; 5,000,000 of 20,000,000 bytes
    // gives 0.25 and "5.0 MB of 20.0 MB".
    double fraction = total == 0 ? 0 : static_cast<double>(received) / static_cast<double>(total);
    // Only the first call of a download builds the view; later calls only move the bar, so the
    // cancel passed with them is not bound to the button.
    if (progress_ == nullptr || state_ != "progress") {
      build("Downloading Update", "Downloading the update\u2026", "");
      progress_ = gtk_progress_bar_new();
      gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
      gtk_box_pack_start(GTK_BOX(body_), progress_, FALSE, FALSE, 0);
      addButton("Cancel", cancel, true);
      // Set after build, which clears state_.
      state_ = "progress";
      present();
    }
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
    std::string text = megabytes(received) + " of " + megabytes(total);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), text.c_str());
  }

  // No buttons, so there is no close answer: closing the window just closes it.
  void showInstalling() override {
    build("Installing Update", "Installing the update\u2026", "");
    present();
  }

  void showError(const std::string& reason) override {
    // The reason is a sentence fragment ("the update is not signed by Pindral").
    std::string text = reason.empty() ? "Something went wrong." : reason + ".";
    // "the update is not signed by Pindral" becomes "The update is not signed by Pindral."; text
    // is never empty here, and the unsigned char cast keeps bytes above 127 in std::toupper's
    // valid range.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    build("Update Failed", "The update failed", text);
    addButton("OK", [this] { close(); }, true);
    present();
  }

  void showNotice(const std::string& title, const std::string& text) override {
    build(title, title, text);
    addButton("OK", [this] { close(); }, true);
    present();
  }

  // Leaves the object reusable: the next show call builds a fresh window.
  void close() override {
    if (pulse_ != 0) {
      g_source_remove(pulse_);
      pulse_ = 0;
    }
    if (window_ != nullptr) {
      GtkWidget* w = window_;
      window_ = nullptr;
      gtk_widget_destroy(w);
    }
    progress_ = nullptr;
    state_.clear();
    closeAnswer_ = nullptr;
  }

 private:
  // Replaces the window's content by a headline, a text and an empty row of buttons.
  void build(const std::string& title, const std::string& headline, const std::string& text) {
    // The timer goes first, since the old content holding its bar is destroyed below.
    if (pulse_ != 0) {
      g_source_remove(pulse_);
      pulse_ = 0;
    }
    // Dropping the old actions here is why a running click handler works on a copy.
    actions_.clear();
    defaultButton_ = nullptr;
    closeAnswer_ = nullptr;
    progress_ = nullptr;
    state_.clear();
    // The window is made once and kept across states; only its child is replaced, and delete-event
    // is connected just this once.
    if (window_ == nullptr) {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      // 460 pixels wide, with the height left to the content.
      gtk_window_set_default_size(GTK_WINDOW(window_), 460, -1);
      gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      gtk_window_set_icon_name(GTK_WINDOW(window_), "app.pindral.Pindral");
      g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    }
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    // Destroying the old child also destroys the old body, buttons and progress bar, which is why
    // progress_ was reset above and body_ and buttons_ are made anew below.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_destroy(old);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(outer), 18);
    GtkWidget* head = gtk_label_new(nullptr);
    // Escaped so a headline such as a notice title containing < or & shows literally instead of as
    // markup.
    char* markup = g_markup_printf_escaped("<b><big>%s</big></b>", headline.c_str());
    gtk_label_set_markup(GTK_LABEL(head), markup);
    g_free(markup);
    gtk_widget_set_halign(head, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(outer), head, FALSE, FALSE, 0);
    if (!text.empty()) {
      GtkWidget* label = gtk_label_new(text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_box_pack_start(GTK_BOX(outer), label, FALSE, FALSE, 0);
    }
    body_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(outer), body_, TRUE, TRUE, 0);
    buttons_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons_), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons_), 6);
    gtk_box_pack_end(GTK_BOX(outer), buttons_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), outer);
  }

  void addButton(const std::string& label, std::function<void()> action, bool isDefault) {
    // Each action sits behind a shared_ptr in actions_, so the plain pointer given to the button
    // stays valid until the next build clears the list.
    actions_.push_back(std::make_shared<std::function<void()>>(std::move(action)));
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    g_object_set_data(G_OBJECT(button), "pindral-action", actions_.back().get());
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                       auto* action = static_cast<std::function<void()>*>(
                           g_object_get_data(G_OBJECT(b), "pindral-action"));
                       // The action may rebuild the window, which frees this button's action:
                       // run a copy.
                       std::function<void()> run = *action;
                       run();
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(buttons_), button);
    if (isDefault) {
      gtk_widget_set_can_default(button, TRUE);
      defaultButton_ = button;
      // The first default button's action becomes the close answer unless one is already set.
      if (!closeAnswer_) closeAnswer_ = *actions_.back();
    }
  }

  void present() {
    gtk_widget_show_all(window_);
    // Grabbing default and focus lets Enter activate the default button at once.
    if (defaultButton_ != nullptr) {
      gtk_widget_grab_default(defaultButton_);
      gtk_widget_grab_focus(defaultButton_);
    }
    gtk_window_present(GTK_WINDOW(window_));
  }

  // Closing the window answers as its default or dismissing button would (Cancel, Later, OK).
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkUpdaterWindows*>(data);
    // Copied because the answer may rebuild or close the window, which resets closeAnswer_.
    std::function<void()> answer = self->closeAnswer_;
    if (answer) {
      answer();
    }
    self->close();
    // TRUE stops GTK from destroying the window itself; close() has already done so and cleared
    // the state.
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* body_ = nullptr;
  GtkWidget* buttons_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* defaultButton_ = nullptr;
  // Source id of the checking pulse timer, 0 when none runs.
  guint pulse_ = 0;
  // "progress" while the download view is shown, empty otherwise.
  std::string state_;
  // Owns every button's action for the current content; buttons hold plain pointers into it.
  std::vector<std::shared_ptr<std::function<void()>>> actions_;
  // What closing the window does; empty in states without buttons.
  std::function<void()> closeAnswer_;
};

}  // namespace

// Each call makes a separate manager with its own window.
std::shared_ptr<updater::UpdaterWindows> makeGtkUpdaterWindows() {
  return std::make_shared<GtkUpdaterWindows>();
}

void showUpdateAlert(const std::string& message, const std::string& informative,
                     const std::string& button) {
  // No parent window; the "%s" format keeps any % in the message from being read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.empty() ? "OK" : button.c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Blocks in a nested main loop until a response or close, then destroys the dialog.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace pindral::linux_backend
