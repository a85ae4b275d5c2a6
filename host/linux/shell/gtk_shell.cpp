#include "linux/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/bindings.h"
#include "core/app/system_hold.h"
#include "core/base/task.h"
#include "core/config/deployment.h"
#include "core/shell/runtime.h"
#include "linux/shell/glib_main_queue.h"
#include "linux/shell/logind_hold.h"

namespace pindral::linux_backend {
namespace {

class GtkShell;

// One native window with its web view. Owned by GtkShell's table from creation until the
// GtkWindow is destroyed; all GTK calls happen on the main thread.
class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(std::string name, GtkWidget* window, WebKitWebView* view)
      : name_(std::move(name)), window_(window), view_(view) {}

  std::string name() const override { return name_; }
  void close() override {
    onMain([](GtkWindowHandle& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
  }
  void show() override { onMain([](GtkWindowHandle& w) { gtk_widget_show_all(w.window_); }); }
  void focus() override {
    onMain([](GtkWindowHandle& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
  }
  void unminimise() override {
    onMain([](GtkWindowHandle& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  void print() override {
    onMain([](GtkWindowHandle& w) {
      WebKitPrintOperation* op = webkit_print_operation_new(w.view_);
      webkit_print_operation_run_dialog(op, GTK_WINDOW(w.window_));
      g_object_unref(op);
    });
  }
  void reload() override { onMain([](GtkWindowHandle& w) { webkit_web_view_reload(w.view_); }); }
  void runScript(const std::string& script) override {
    onMain([script](GtkWindowHandle& w) {
      webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  void setClosingCheck(std::function<bool()> check) override {
    std::lock_guard<std::mutex> lock(mu_);
    closingCheck_ = std::move(check);
  }
  void addClosedListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.push_back(std::move(listener));
  }
  void addRuntimeReadyListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.push_back(std::move(listener));
  }

  // Main thread: answers the window's delete-event.
  bool allowClose() {
    std::function<bool()> check;
    {
      std::lock_guard<std::mutex> lock(mu_);
      check = closingCheck_;
    }
    return !check || check();
  }
  void fireClosed() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners = closed_;
      destroyed_ = true;
    }
    for (auto& l : listeners) startTask(l);
  }
  void fireReady() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners = ready_;
    }
    for (auto& l : listeners) startTask(l);
  }

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  // Runs a GTK operation on the main thread, unless the window is already gone.
  void onMain(std::function<void(GtkWindowHandle&)> op) {
    std::weak_ptr<GtkWindowHandle> weak = weak_from_this();
    mainQueue().post([weak, op = std::move(op)] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (self->destroyed_) return;
      }
      op(*self);
    });
  }

  const std::string name_;
  GtkWidget* const window_;
  WebKitWebView* const view_;
  std::mutex mu_;
  bool destroyed_ = false;
  std::function<bool()> closingCheck_;
  std::vector<std::function<void()>> closed_;
  std::vector<std::function<void()>> ready_;
};

std::string acceleratorFor(const std::string& accel) {
  // "CmdOrCtrl+Shift+n" -> "<Primary><Shift>n": on Linux, CmdOrCtrl is Ctrl.
  std::string out;
  std::string rest = accel;
  for (;;) {
    std::size_t plus = rest.find('+');
    if (plus == std::string::npos) break;
    std::string mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl") out += "<Primary>";
    if (mod == "Shift") out += "<Shift>";
    if (mod == "Alt") out += "<Alt>";
    rest = rest.substr(plus + 1);
  }
  return out + rest;
}

class GtkShell final : public ShellApplication, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ApplicationOptions options, ShellFlags flags)
      : options_(std::move(options)), flags_(std::move(flags)) {
    // Our main thread owns the default context from the start, so work posted before the loop
    // runs (and calls made on it during start-up) are recognised as main-thread work.
    g_main_context_acquire(g_main_context_default());
    // A newer version started by the updater takes the name over; this instance then quits.
    int appFlags = G_APPLICATION_HANDLES_OPEN | G_APPLICATION_ALLOW_REPLACEMENT;
    if (flags_.replace) appFlags |= G_APPLICATION_REPLACE;
    std::string id = builtInDeployment().appIdentifier + ".Pindral";
    app_ = gtk_application_new(id.c_str(), static_cast<GApplicationFlags>(appFlags));
    g_set_application_name(options_.name.c_str());
    // Where the desktop runs a session manager, the end of the session is one more way the
    // application can end, and it passes the quit question like the others (onQueryEnd).
    if (sessionManagerRunning()) g_object_set(app_, "register-session", TRUE, nullptr);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app_, "open", G_CALLBACK(onOpen), this);
    g_signal_connect(app_, "query-end", G_CALLBACK(onQueryEnd), this);
    g_signal_connect(app_, "name-lost", G_CALLBACK(onNameLost), this);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      registerError_ = error ? error->message : "could not register the application";
      g_clear_error(&error);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // Another instance runs: hand it the URLs; this process has nothing more to do.
      remote_ = true;
      if (flags_.urls.empty()) {
        g_application_activate(G_APPLICATION(app_));
      } else {
        openFromCommandLine(flags_.urls);
      }
      // Both travel as D-Bus messages; they must leave before this process exits.
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      return;
    }
    // Windows may close and open again; the application ends only through the quit sequence.
    g_application_hold(G_APPLICATION(app_));

    // A logout without a session manager, systemctl and kill end the app with a signal; the
    // shutdown action runs then too, on the main loop, without a question (nobody could answer).
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
      signalSources_.push_back(g_unix_signal_add(signum, onTerminationSignal, this));
    }
    // While a recording runs or a window holds unsaved marks, a system shutdown waits for the
    // shutdown action.
    logind_ = LogindHold::create([this] { endWithoutQuestion(); });
    setSystemShutdownHold([weak = std::weak_ptr<LogindHold>(logind_)](bool needed) {
      if (auto hold = weak.lock()) hold->setNeeded(needed);
    });

    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kLocalScheme, onSchemeRequest, this,
                                           nullptr);
    if (flags_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }
  }

  ~GtkShell() override {
    for (guint id : signalSources_) g_source_remove(id);
    setSystemShutdownHold(nullptr);
    if (context_) g_object_unref(context_);
    // A second instance only hands its links over and the process ends right after; its
    // application object stays, since releasing a registered one that never ran only warns.
    if (app_ && !remote_) g_object_unref(app_);
  }

  // --- Shell ---------------------------------------------------------------------------------
  std::shared_ptr<Window> createWindow(const WindowOptions& options) override {
    std::shared_ptr<GtkWindowHandle> made;
    runOnMainAndWait([&] { made = buildWindow(options); });
    return made;
  }

  std::shared_ptr<Window> currentWindow() override {
    std::shared_ptr<Window> found;
    runOnMainAndWait([&] {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [name, w] : windows_) {
        if (gtk_window_is_active(GTK_WINDOW(w->widget()))) found = w;
      }
    });
    return found;
  }

  std::shared_ptr<Window> windowByName(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second;
  }

  void emit(const std::string& event, const std::string& value) override {
    std::string script = eventDispatchScript(event, value);
    std::weak_ptr<GtkShell> weak = weak_from_this();
    mainQueue().post([weak, script] {
      auto self = weak.lock();
      if (!self) return;
      for (auto& w : self->snapshot()) {
        webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  void requestQuit() override {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    runOnMainAndWait([weak] {
      // The quit question may start background work; it is asked on a later turn of the loop so
      // the caller is never blocked by it.
      mainQueue().post([weak] {
        if (auto self = weak.lock()) self->quitIfAllowed();
      });
    });
  }

  // --- ShellApplication ----------------------------------------------------------------------
  void setMenu(std::vector<Menu> menu) override {
    runOnMainAndWait([&] { installMenu(std::move(menu)); });
  }

  std::vector<Menu> menu() const override {
    std::lock_guard<std::mutex> lock(menuMu_);
    return menus_;
  }

  void onLaunchedWithURL(std::function<void(const std::string&)> listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    urlListener_ = std::move(listener);
  }

  void runtimeReady(const std::string& window) override {
    if (auto w = std::static_pointer_cast<GtkWindowHandle>(windowByName(window))) w->fireReady();
  }

  Status run() override {
    if (!registerError_.empty()) return Error(registerError_);
    // URLs this process was launched with reach openURL once start-up is done.
    openFromCommandLine(flags_.urls);
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The session manager can end the application without the quit sequence (after the user
    // agreed to end the session); the shutdown action still runs, once.
    if (!quitting_) {
      quitting_ = true;
      runShutdownAction();
    }
    if (status != 0) return Error("the application ended with status " + std::to_string(status));
    return okStatus();
  }

  // Hands URLs from the command line to the running instance, which opens them.
  void openFromCommandLine(const std::vector<std::string>& urls) {
    std::vector<GFile*> files;
    for (const auto& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
    if (!files.empty()) g_application_open(G_APPLICATION(app_), files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
  }

  bool isRemote() const { return remote_; }

  std::vector<std::shared_ptr<GtkWindowHandle>> snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<GtkWindowHandle>> out;
    for (auto& [name, w] : windows_) out.push_back(w);
    return out;
  }

  std::shared_ptr<GtkWindowHandle> active() {
    for (auto& w : snapshot()) {
      if (gtk_window_is_active(GTK_WINDOW(w->widget()))) return w;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<GtkWindowHandle> buildWindow(const WindowOptions& options) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string nameScript = "window.__pindralWindowName = " + Json(options.name).dump() + ";";
    WebKitUserScript* script = webkit_user_script_new(
        nameScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
        "is-controlled-by-automation", flags_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, flags_.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // No back-forward cache: a page left by a reload or a navigation would stay alive, suspended,
    // with its IndexedDB transactions open, and every later page's transaction on the same stores
    // would wait for it for ever. The app's pages never go back to a cached page anyway.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // For developers: the pages' console messages on standard output.
    if (g_getenv("PINDRAL_WEB_CONSOLE") != nullptr) {
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }

    GtkWidget* window = gtk_application_window_new(app_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto handle = std::make_shared<GtkWindowHandle>(options.name, window, view);
    {
      std::lock_guard<std::mutex> lock(mu_);
      windows_[options.name] = handle;
      byView_[view] = options.name;
    }
    g_object_set_data(G_OBJECT(window), "pindral-shell", this);
    g_object_set_data_full(G_OBJECT(window), "pindral-name", g_strdup(options.name.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "close", G_CALLBACK(onViewClose), window);

    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return handle;
  }

  void installMenu(std::vector<Menu> menus) {
    {
      std::lock_guard<std::mutex> lock(menuMu_);
      menus_ = std::move(menus);
    }
    // A menu set again (an item added after start-up) replaces the old actions and their keys
    // under fresh names, and the content of the same menu bar model, which windows follow.
    for (const std::string& old : actionNames_) {
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app_, ("app." + old).c_str(), none);
      g_action_map_remove_action(G_ACTION_MAP(app_), old.c_str());
    }
    actionNames_.clear();
    bool first = bar_ == nullptr;
    if (first) bar_ = g_menu_new();
    GMenu* bar = g_menu_new();
    for (auto& menu : menus_) {
      GMenu* sub = g_menu_new();
      GMenu* section = g_menu_new();
      for (auto& item : menu.items) {
        if (item.separatorBefore && g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
          g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
          g_object_unref(section);
          section = g_menu_new();
        }
        std::string action = "item" + std::to_string(nextAction_++);
        actionNames_.push_back(action);
        GSimpleAction* simple = g_simple_action_new(action.c_str(), nullptr);
        g_object_set_data(G_OBJECT(simple), "pindral-item", &item);
        g_signal_connect(simple, "activate", G_CALLBACK(onMenuItem), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(simple));
        g_object_unref(simple);
        std::string detailed = "app." + action;
        g_menu_append(section, item.label.c_str(), detailed.c_str());
        // Editing keys stay with the page (its editors keep their own undo history); only the
        // app's own commands take keyboard accelerators.
        bool pageKey = item.role >= MenuRole::kUndo && item.role <= MenuRole::kSelectAll;
        if (!item.accelerator.empty() && !pageKey) {
          std::string accel = acceleratorFor(item.accelerator);
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
        }
      }
      g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      std::string label = menu.label == options_.name ? "_" + menu.label : "_" + menu.label;
      g_menu_append_submenu(bar, label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    }
    g_menu_remove_all(bar_);
    for (gint i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(bar)); ++i) {
      GMenuItem* entry = g_menu_item_new_from_model(G_MENU_MODEL(bar), i);
      g_menu_append_item(bar_, entry);
      g_object_unref(entry);
    }
    g_object_unref(bar);
    if (first) gtk_application_set_menubar(app_, G_MENU_MODEL(bar_));
  }

  void runRole(MenuRole role) {
    auto w = active();
    auto edit = [&](const char* command) {
      if (w) webkit_web_view_execute_editing_command(w->view(), command);
    };
    switch (role) {
      case MenuRole::kAbout:
        gtk_show_about_dialog(w ? GTK_WINDOW(w->widget()) : nullptr, "program-name",
                              options_.name.c_str(), "comments",
                              "Linked Markdown notes and drawings, together.", nullptr);
        break;
      case MenuRole::kHide:
        for (auto& x : snapshot()) gtk_window_iconify(GTK_WINDOW(x->widget()));
        break;
      case MenuRole::kQuit:
        requestQuit();
        break;
      case MenuRole::kUndo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case MenuRole::kRedo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case MenuRole::kCut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case MenuRole::kCopy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case MenuRole::kPaste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case MenuRole::kPasteAndMatchStyle: edit(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT); break;
      case MenuRole::kDelete: edit("Delete"); break;
      case MenuRole::kSelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case MenuRole::kMinimise:
        if (w) gtk_window_iconify(GTK_WINDOW(w->widget()));
        break;
      case MenuRole::kZoom:
        if (w) {
          if (gtk_window_is_maximized(GTK_WINDOW(w->widget()))) {
            gtk_window_unmaximize(GTK_WINDOW(w->widget()));
          } else {
            gtk_window_maximize(GTK_WINDOW(w->widget()));
          }
        }
        break;
      case MenuRole::kBringAllToFront:
        for (auto& x : snapshot()) gtk_window_present(GTK_WINDOW(x->widget()));
        break;
      case MenuRole::kNone:
        break;
    }
  }

  void quitIfAllowed() {
    if (quitting_) return;
    if (options_.quitQuestion && !options_.quitQuestion()) return;
    endApplication();
  }

  // A termination signal or the system's shutdown: the app ends through the shutdown action
  // without the quit question.
  void endWithoutQuestion() {
    if (quitting_) return;
    endApplication();
  }

  void endApplication() {
    quitting_ = true;
    if (logoutInhibit_ != 0) {
      gtk_application_uninhibit(app_, logoutInhibit_);
      logoutInhibit_ = 0;
    }
    runShutdownAction();
    for (auto& w : snapshot()) gtk_widget_destroy(w->widget());
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  }

  // Runs the shutdown action and keeps the main loop turning until it has settled (the last
  // transcript lines are on disk, or its bound passed): the capture it stops lives on this loop.
  // Only then is the system's shutdown let go.
  void runShutdownAction() {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    if (options_.shutdown) {
      options_.shutdown([settled] {
        settled->store(true);
        g_main_context_wakeup(g_main_context_default());
      });
    } else {
      settled->store(true);
    }
    while (!settled->load()) g_main_context_iteration(g_main_context_default(), TRUE);
    if (logind_) logind_->releaseForGood();
  }

  // On the main thread, for SIGTERM, SIGINT and SIGHUP.
  static gboolean onTerminationSignal(gpointer data) {
    static_cast<GtkShell*>(data)->endWithoutQuestion();
    return G_SOURCE_CONTINUE;
  }

  // True when a session manager owns its name on the session bus; only then is registering with
  // it meaningful (registering without one only produces warnings).
  static bool sessionManagerRunning() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
  }

  // --- GTK and WebKit callbacks, all on the main thread ---------------------------------------
  static void onActivate(GApplication*, gpointer data) {
    // A second start without a link brings the running app forward.
    auto* self = static_cast<GtkShell*>(data);
    if (auto main = std::static_pointer_cast<GtkWindowHandle>(self->windowByName("main"))) {
      gtk_window_deiconify(GTK_WINDOW(main->widget()));
      gtk_window_present(GTK_WINDOW(main->widget()));
    }
  }

  // The session manager asks whether the session may end. The quit question answers; while it
  // says no (it is then asking the user on a task of its own, or waiting for a recording), the
  // application holds back the logout. The hold stays after "Keep open", so the session cannot
  // end behind the user's back; the next query asks again and lifts it once the answer is yes.
  // When the session does end, the session manager quits the application and run() finishes
  // with the shutdown action.
  static void onQueryEnd(GtkApplication* app, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->quitting_) return;
    bool agree = !self->options_.quitQuestion || self->options_.quitQuestion();
    if (!agree && self->logoutInhibit_ == 0) {
      self->logoutInhibit_ = gtk_application_inhibit(
          app, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
          "Pindral has unsaved changes or is recording a meeting");
    } else if (agree && self->logoutInhibit_ != 0) {
      gtk_application_uninhibit(app, self->logoutInhibit_);
      self->logoutInhibit_ = 0;
    }
  }

  // A newer instance took the application's name (after an update): this one ends through the
  // quit question and shutdown action, not GApplication's immediate quit.
  static gboolean onNameLost(GApplication*, gpointer data) {
    static_cast<GtkShell*>(data)->requestQuit();
    return TRUE;
  }

  static void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      listener = self->urlListener_;
    }
    for (gint i = 0; i < count; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      std::string url = uri ? uri : "";
      g_free(uri);
      if (listener) startTask([listener, url] { listener(url); });
    }
  }

  static void onMenuItem(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto* item = static_cast<MenuItem*>(g_object_get_data(G_OBJECT(action), "pindral-item"));
    if (item->role != MenuRole::kNone) {
      self->runRole(item->role);
    } else if (item->action) {
      startTask(item->action);
    }
  }

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "pindral-name"));
    auto w = std::static_pointer_cast<GtkWindowHandle>(self->windowByName(name ? name : ""));
    if (!w || self->quitting_) return FALSE;
    return w->allowClose() ? FALSE : TRUE;
  }

  static void onDestroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "pindral-name"));
    std::shared_ptr<GtkWindowHandle> w;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      auto it = self->windows_.find(name ? name : "");
      if (it != self->windows_.end()) {
        w = it->second;
        self->byView_.erase(w->view());
        self->windows_.erase(it);
      }
      last = self->windows_.empty();
    }
    if (w) w->fireClosed();
    // The end of the last window is a request to terminate, like on other desktops.
    if (last && !self->quitting_) self->requestQuit();
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Navigation requests cannot tell the main frame from a sub-frame, so the content origin
      // passes them for the page's frames; the main frame's own document is checked here, and
      // only the local origin (its pages and blobs, or an empty page) may become a window's page.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* raw =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string uri = raw ? raw : "";
      std::string local = std::string(kLocalOrigin) + "/";
      if (uri.rfind(local, 0) == 0 || uri == kLocalOrigin || uri == "about:blank" ||
          uri.rfind("blob:" + local, 0) == 0) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    std::string local = std::string(kLocalOrigin) + "/";
    std::string content = builtInDeployment().contentOrigin + "/";
    // Pages stay on the app's own origin. Frames may also show blank pages, blobs and the
    // service's content origin (which the page's frame policy allows); nothing else loads.
    bool allowed = uri.rfind(local, 0) == 0 || uri == kLocalOrigin || uri == "about:blank" ||
                   uri.rfind("blob:", 0) == 0 ||
                   uri.rfind(content, 0) == 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Pages never open windows of their own; windows come from OpenWindow.
    return nullptr;
  }

  static void onViewClose(WebKitWebView*, gpointer window) {
    // Automation ends a session by closing its view; the window goes with it.
    gtk_widget_destroy(GTK_WIDGET(window));
  }

  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Pindral");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
  }

  static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The first browsing context the driver asks for is the main window itself, so tests drive
    // the app as a user sees it.
    if (!self->mainHandedToAutomation_) {
      if (auto main = std::static_pointer_cast<GtkWindowHandle>(self->windowByName("main"))) {
        self->mainHandedToAutomation_ = true;
        return main->view();
      }
    }
    std::string name = "automation-" + std::to_string(++self->automationWindows_);
    auto w = self->buildWindow(
        {name, "Pindral", 1040, 780, 560, 420, std::string(kLocalOrigin) + "/"});
    return w->view();
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* raw) {
    Request req;
    const char* method = webkit_uri_scheme_request_get_http_method(raw);
    req.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(raw);
    std::string full = uri ? uri : "";
    std::string prefix = kLocalOrigin;
    std::string rest = full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : "/";
    std::size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    std::size_t q = rest.find('?');
    if (q != std::string::npos) {
      req.query = rest.substr(q + 1);
      rest.resize(q);
    }
    req.path = rest.empty() ? "/" : rest;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.add(name, value);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(raw)) {
      char buffer[65536];
      for (;;) {
        gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        req.body.append(buffer, static_cast<std::size_t>(n));
      }
      g_object_unref(body);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = byView_.find(view);
        if (it != byView_.end()) req.window = it->second;
      }
      const char* shown = webkit_web_view_get_uri(view);
      std::string page = shown ? shown : "";
      req.fromLocalPage = page.rfind(std::string(kLocalOrigin) + "/", 0) == 0;
    }

    g_object_ref(raw);
    // PINDRAL_TRACE_REQUESTS=1 prints one line per request on standard error: the method, the
    // URI, the Origin header and whether a call marker came (never its value), and the status.
    static const bool traceRequests = g_getenv("PINDRAL_TRACE_REQUESTS") != nullptr;
    std::string traced;
    if (traceRequests) {
      traced = req.method + " " + full + " origin=" + req.headers.get("Origin") +
               " marker=" + (req.headers.has(kRuntimeCallHeader) ? "yes" : "no");
    }
    options_.assets(std::move(req), [raw, traced](Response response) {
      if (!traced.empty()) g_printerr("%s -> %d\n", traced.c_str(), response.status);
      auto shared = std::make_shared<Response>(std::move(response));
      // WebKit wants the answer on the main thread.
      mainQueue().post([raw, shared] {
        GBytes* bytes = g_bytes_new(shared->body.data(), shared->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* answer =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(shared->body.size()));
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(shared->status), nullptr);
        std::string type = shared->headers.get("Content-Type");
        if (!type.empty()) webkit_uri_scheme_response_set_content_type(answer, type.c_str());
        // Content-Type must be among the headers too, or fetch() does not see it.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : shared->headers.items()) {
          soup_message_headers_replace(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(raw, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(raw);
      });
    });
  }

  ApplicationOptions options_;
  ShellFlags flags_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string registerError_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> windows_;
  std::map<WebKitWebView*, std::string> byView_;
  std::function<void(const std::string&)> urlListener_;
  GMenu* bar_ = nullptr;                  // the menu bar model, main thread only
  std::vector<std::string> actionNames_;  // the menu's current actions, main thread only
  int nextAction_ = 0;
  mutable std::mutex menuMu_;  // guards menus_ against readers off the main thread
  std::vector<Menu> menus_;     // written on the main thread only
  bool quitting_ = false;    // main thread only
  guint logoutInhibit_ = 0;  // main thread only
  std::vector<guint> signalSources_;
  std::shared_ptr<LogindHold> logind_;
  bool remote_ = false;
  bool mainHandedToAutomation_ = false;
  int automationWindows_ = 0;
};

}  // namespace

std::shared_ptr<ShellApplication> createGtkShell(ApplicationOptions options, ShellFlags flags) {
  auto shell = std::make_shared<GtkShell>(std::move(options), std::move(flags));
  if (shell->isRemote()) return nullptr;
  return shell;
}

}  // namespace pindral::linux_backend
