// GTK implementations of the platform hooks. The panel hooks are called from background tasks:
// they show their dialog on the main thread and block the calling task until it is answered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "core/app/hooks.h"
#include "core/shell/shell.h"
#include "linux/shell/glib_main_queue.h"
#include "linux/shell/gtk_shell.h"

namespace pindral::linux_backend {
namespace {

template <typename T>
T askOnMain(std::function<void(std::shared_ptr<std::promise<T>>)> show) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  mainQueue().post([show = std::move(show), answer] { show(answer); });
  return result.get();
}

bool gtkConfirmChoice(const std::string& title, const std::string& message,
                      const std::string& first, const std::string& second) {
  return askOnMain<bool>([=](std::shared_ptr<std::promise<bool>> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The first label stands left of the second; it is the default and the cancel answer.
    gtk_dialog_add_button(GTK_DIALOG(dialog), first.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), second.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* holder = new std::shared_ptr<std::promise<bool>>(answer);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                       (*p)->set_value(response == GTK_RESPONSE_ACCEPT);
                       delete p;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     holder);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

Result<std::string> runChooser(GtkFileChooserAction action, const std::string& title,
                               const std::string& suggestedName, const std::string& filterName,
                               const std::string& pattern) {
  std::string path = askOnMain<std::string>([=](std::shared_ptr<std::promise<std::string>> answer) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Choose",
        "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      gtk_file_chooser_set_current_name(fc, suggestedName.c_str());
    } else {
      // Without a folder to start in, GTK opens a folder chooser on its "Recent" list, where
      // "Choose" stays disabled and a path typed into the location entry cannot be chosen.
      // Starting in the home folder makes both the button and a typed path work at once.
      gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    }
    if (!pattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filterName.c_str());
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    auto* holder = new std::shared_ptr<std::promise<std::string>>(answer);
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                       std::string chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = f;
                           g_free(f);
                         }
                       }
                       (*p)->set_value(chosen);
                       delete p;
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return path;
}

void gtkOpenInBrowser(const std::string& url) {
  if (!shellHandle()) return;
  mainQueue().post([url] {
    // Started without waiting; a failure to start is ignored.
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  });
}

void gtkPrintWindow(const std::string& name) {
  auto shell = shellHandle();
  if (!shell) return;
  if (auto w = shell->windowByName(name)) w->print();
}

void gtkReloadWindow(const std::string& name) {
  auto shell = shellHandle();
  if (!shell) return;
  if (auto w = shell->windowByName(name)) w->reload();
}

}  // namespace

void installGtkHooks() {
  Hooks hooks;
  hooks.confirmChoice = gtkConfirmChoice;
  hooks.pickSavePath = [](const std::string& name, const std::string& filterName,
                          const std::string& pattern) {
    return runChooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", name, filterName, pattern);
  };
  hooks.pickFolder = [](const std::string& title) {
    return runChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", "", "");
  };
  hooks.openInBrowser = gtkOpenInBrowser;
  hooks.printWindow = gtkPrintWindow;
  hooks.reloadWindow = gtkReloadWindow;
  setHooks(std::move(hooks));
}

}  // namespace pindral::linux_backend
