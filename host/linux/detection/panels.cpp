/*
 * Builds the two undecorated, always-on-top GTK utility windows a meeting shows: a prompt with a
 * message and a row of buttons placed at the top right of the primary monitor's work area, and a
 * bar with a recording dot, a clock, a status text and pause and stop buttons, centred at the top.
 * Both start from newPanelWindow, which installs a shared stylesheet once. Every button press goes
 * through connectPress, which posts the callback to the main queue instead of running it inside
 * the GTK signal. The prompt moves itself when the work area changes and stops listening before
 * its window is destroyed. GtkPromptPanels::show and GtkBarPanels::build hand the panel to the
 * caller, and destroying a panel destroys its window.
 */
#include "linux/detection/panels.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "core/base/main_queue.h"

namespace pindral::linux_backend {
namespace {

// Given as the message label's size request, so every prompt wraps its text at this width in
// pixels.
constexpr int kPromptMessageWidth = 300;
constexpr int kPromptSpacing = 12;
constexpr int kPromptInsetV = 14, kPromptInsetH = 16;
constexpr int kPromptButtonSpacing = 8;
constexpr int kPromptMargin = 20;  // from the top-right corner of the work area

constexpr int kBarSpacing = 6;
constexpr int kBarTop = 8;  // below the top of the work area
constexpr int kBarButtonWidth = 24, kBarButtonHeight = 20;

// Buttons of the bar are exactly their requested size: the theme's minimum sizes and padding
// would make them larger.
void installStyle() {
  // The provider is attached to the default screen on the first call only; every later call
  // returns at once.
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "button.pindral-bar-button { min-width: 0; min-height: 0; "
                                  "padding: 0; margin: 0; border: none; box-shadow: none; }\n"
                                  "window.pindral-panel { border: 1px solid alpha(black, 0.18); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so this one can be dropped.
  g_object_unref(css);
}

GtkWidget* newPanelWindow() {
  installStyle();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, "Pindral");
  // No decoration, no focus on map, above other windows, absent from taskbar and pager, and stuck
  // to every workspace.
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_stick(win);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "pindral-panel");
  return w;
}

GdkRectangle workarea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the area stays all zero, so placement falls back to offsets from the
  // screen's origin.
  if (display == nullptr) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // With no primary monitor set, the first monitor stands in; with no monitors at all the area
  // stays zero.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

GtkRequisition naturalSize(GtkWidget* window) {
  GtkRequisition nat{0, 0};
  // The window's natural size includes its child, so it is known before the window is ever shown.
  gtk_widget_get_preferred_size(window, nullptr, &nat);
  return nat;
}

// Plain text (no markup) with size in pixels and an optional weight, colour and font features.
void styleLabel(GtkWidget* label, int pixels, PangoWeight weight, const char* features = nullptr) {
  PangoAttrList* attrs = pango_attr_list_new();
  // Absolute size in Pango units: 13 pixels becomes 13 * PANGO_SCALE.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixels * PANGO_SCALE));
  pango_attr_list_insert(attrs, pango_attr_weight_new(weight));
  if (features != nullptr) pango_attr_list_insert(attrs, pango_attr_font_features_new(features));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

void setLabelColour(GtkWidget* label, guint16 r, guint16 g, guint16 b) {
  PangoAttrList* attrs = gtk_label_get_attributes(GTK_LABEL(label));
  // Works on a copy so the size and weight set by styleLabel survive; pango_attr_list_change
  // replaces any earlier foreground instead of stacking it.
  PangoAttrList* copy = attrs != nullptr ? pango_attr_list_copy(attrs) : pango_attr_list_new();
  // Scales 8-bit channels to Pango's 16-bit ones: 0x6e * 257 = 0x6e6e, 0xff * 257 = 0xffff.
  pango_attr_list_change(copy, pango_attr_foreground_new(r * 257, g * 257, b * 257));
  gtk_label_set_attributes(GTK_LABEL(label), copy);
  pango_attr_list_unref(copy);
}

// Button presses are handed on through the main queue: the receiver may destroy the panel, and
// with it the button whose signal is still being emitted.
struct Press {
  std::function<void()> fn;
};
void onClicked(GtkButton*, gpointer data) {
  // Copied out before posting: the Press belongs to the signal connection and is deleted when the
  // button is destroyed, which the posted task itself may cause.
  std::function<void()> fn = static_cast<Press*>(data)->fn;
  mainQueue().post(std::move(fn));
}
void deletePress(gpointer data, GClosure*) { delete static_cast<Press*>(data); }
void connectPress(GtkWidget* button, std::function<void()> fn) {
  // deletePress is the connection's destroy notify, so the Press lives exactly as long as the
  // handler.
  g_signal_connect_data(button, "clicked", G_CALLBACK(onClicked), new Press{std::move(fn)},
                        deletePress, GConnectFlags(0));
}

// --- Prompt ---------------------------------------------------------------------------------

class GtkPromptPanel final : public meeting::PromptPanel {
 public:
  GtkPromptPanel(const meeting::PromptContent& content, std::function<void(int)> pressed) {
    window_ = newPanelWindow();
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, kPromptSpacing);
    gtk_widget_set_margin_top(stack, kPromptInsetV);
    gtk_widget_set_margin_bottom(stack, kPromptInsetV);
    gtk_widget_set_margin_start(stack, kPromptInsetH);
    gtk_widget_set_margin_end(stack, kPromptInsetH);

    // The label wraps at exactly the message width: its natural width is held to its minimum.
    GtkWidget* message = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(message), content.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
    // One character keeps the natural width tiny, so the 300-pixel size request decides the width
    // and the text wraps there.
    gtk_label_set_max_width_chars(GTK_LABEL(message), 1);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_widget_set_size_request(message, kPromptMessageWidth, -1);
    gtk_widget_set_halign(message, GTK_ALIGN_START);
    styleLabel(message, 13, PANGO_WEIGHT_MEDIUM);
    gtk_box_pack_start(GTK_BOX(stack), message, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kPromptButtonSpacing);
    gtk_widget_set_halign(row, GTK_ALIGN_START);
    for (std::size_t i = 0; i < content.buttons.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(content.buttons[i].c_str());
      gtk_widget_set_focus_on_click(button, FALSE);
      // The index is captured by value, so each button reports its own position in
      // content.buttons.
      connectPress(button, [pressed, i] { pressed(static_cast<int>(i)); });
      gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
      if (i == 0) {
        // Return presses the first button whenever the panel has the keyboard.
        gtk_widget_set_can_default(button, TRUE);
        gtk_window_set_default(GTK_WINDOW(window_), button);
        gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
      }
    }
    gtk_box_pack_start(GTK_BOX(stack), row, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), stack);
    // Only the contents are shown here; the window itself is shown after it has been placed.
    gtk_widget_show_all(stack);

    // Placed before showing so the first map is already at the corner; watching starts only after
    // the first placement.
    place();
    watchWorkarea();
    gtk_widget_show(window_);
  }

  // orderOut returns at once when the window is already gone, so an earlier explicit orderOut is
  // harmless.
  ~GtkPromptPanel() override { orderOut(); }

  void orderOut() override {
    if (window_ == nullptr) return;
    // Must come before the destroy: unwatchWorkarea reads the screen from window_.
    unwatchWorkarea();
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }

 private:
  // Its top-right corner sits inside the work area's by the margin on both edges.
  void place() {
    GdkRectangle area = workarea();
    GtkRequisition size = naturalSize(window_);
    // With a work area at x 0 and 1920 wide and a window 340 wide, x = 1920 - 340 - 20 = 1560 and
    // y = area.y + 20.
    gtk_window_move(GTK_WINDOW(window_), area.x + area.width - size.width - kPromptMargin,
                    area.y + kPromptMargin);
  }

  static void onMonitorsChanged(GdkScreen*, gpointer self) {
    static_cast<GtkPromptPanel*>(self)->place();
  }

#ifdef GDK_WINDOWING_X11
  // The work area shrinks or grows with panels and docks: the window manager announces it in
  // the root window's _NET_WORKAREA property.
  static GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == PropertyNotify &&
        ev->xproperty.atom == gdk_x11_get_xatom_by_name("_NET_WORKAREA")) {
      static_cast<GtkPromptPanel*>(self)->place();
    }
    return GDK_FILTER_CONTINUE;
  }
#endif

  void watchWorkarea() {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    monitorsHandler_ =
        g_signal_connect(screen, "monitors-changed", G_CALLBACK(onMonitorsChanged), this);
#ifdef GDK_WINDOWING_X11
    // Only an X11 display gets the root-window filter; elsewhere only monitors-changed triggers
    // placement again.
    if (GDK_IS_X11_DISPLAY(gdk_screen_get_display(screen))) {
      root_ = gdk_screen_get_root_window(screen);
      // Property-change events are added to the root window's existing mask, leaving the other
      // events it already selects intact.
      gdk_window_set_events(root_,
                            GdkEventMask(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
      gdk_window_add_filter(root_, onRootEvent, this);
    }
#endif
  }

  void unwatchWorkarea() {
    if (monitorsHandler_ != 0) {
      g_signal_handler_disconnect(gtk_widget_get_screen(window_), monitorsHandler_);
      monitorsHandler_ = 0;
    }
#ifdef GDK_WINDOWING_X11
    // root_ stays null when no filter was added, so nothing is removed then.
    if (root_ != nullptr) gdk_window_remove_filter(root_, onRootEvent, this);
    root_ = nullptr;
#endif
  }

  GtkWidget* window_ = nullptr;
  gulong monitorsHandler_ = 0;
  GdkWindow* root_ = nullptr;
};

// --- Bar ------------------------------------------------------------------------------------

class GtkBarPanel final : public meeting::BarPanel {
 public:
  GtkBarPanel(const meeting::BarTitles& titles, std::function<void()> toggle,
              std::function<void()> stop) {
    window_ = newPanelWindow();
    // Presses that land on the window itself, not on its buttons, start a move through onPress.
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(onPress), nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kBarSpacing);
    gtk_widget_set_margin_top(row, 5);
    gtk_widget_set_margin_bottom(row, 5);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 8);

    // The dot gets its colour only from setPaused; until then it uses the theme's text colour.
    dot_ = gtk_label_new("\u25CF");
    styleLabel(dot_, 10, PANGO_WEIGHT_NORMAL);
    time_ = gtk_label_new("00:00:00");
    // Tabular digits keep the clock from jittering as it counts.
    styleLabel(time_, 12, PANGO_WEIGHT_MEDIUM, "tnum=1");
    status_ = gtk_label_new(nullptr);
    styleLabel(status_, 12, PANGO_WEIGHT_NORMAL);
    // Must follow styleLabel: styleLabel replaces the whole attribute list, whereas setLabelColour
    // copies it, so the reverse order would lose the grey.
    setLabelColour(status_, 0x6e, 0x6e, 0x73);

    toggle_ = newButton("media-playback-pause-symbolic", titles.pause);
    connectPress(toggle_, std::move(toggle));
    GtkWidget* stopButton = newButton("media-playback-stop-symbolic", titles.stop);
    connectPress(stopButton, std::move(stop));

    for (GtkWidget* w : {dot_, time_, status_, toggle_, stopButton}) {
      gtk_box_pack_start(GTK_BOX(row), w, FALSE, FALSE, 0);
      gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window_), row);
    gtk_widget_show_all(row);
    // Hidden after show_all, which would otherwise have shown it empty; setStatus shows it for
    // non-empty text.
    gtk_widget_set_visible(status_, FALSE);
  }

  ~GtkBarPanel() override { orderOut(); }

  void setTime(const std::string& text) override {
    gtk_label_set_text(GTK_LABEL(time_), text.c_str());
  }

  void setPaused(bool paused, const std::string& title) override {
    if (paused) {
      // setLabelColour keeps the dot's size attribute and swaps only its colour.
      setLabelColour(dot_, 0xb0, 0xb0, 0xb5);  // grey, like a tertiary label
    } else {
      setLabelColour(dot_, 0xff, 0x3b, 0x30);  // the system's red
    }
    setButtonIcon(
        toggle_, paused ? "media-playback-start-symbolic" : "media-playback-pause-symbolic", title);
  }

  void setStatus(const std::string& text) override {
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    // Empty text hides the label, so the bar shrinks back to dot, clock and buttons.
    gtk_widget_set_visible(status_, !text.empty());
    // Refit to the content. The window's gravity is its top-left corner, so it grows and
    // shrinks to the right and downwards and is not centred again.
    if (shown_) gtk_window_resize(GTK_WINDOW(window_), 1, 1);
  }

  void show() override {
    GdkRectangle area = workarea();
    GtkRequisition size = naturalSize(window_);
    // Centred once, at show: with a 1920-wide area and a 200-wide bar, x = 960 - 100 = 860; later
    // resizes keep this left edge.
    gtk_window_move(GTK_WINDOW(window_), area.x + area.width / 2 - size.width / 2,
                    area.y + kBarTop);
    gtk_widget_show(window_);
    // From here on setStatus refits the window to its new contents.
    shown_ = true;
  }

  // The bar follows no work-area changes, so there is nothing to unwatch before the destroy.
  void orderOut() override {
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }

 private:
  static GtkWidget* newButton(const char* icon, const std::string& title) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_focus_on_click(button, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "pindral-bar-button");
    gtk_widget_set_size_request(button, kBarButtonWidth, kBarButtonHeight);
    setButtonIcon(button, icon, title);
    return button;
  }

  static void setButtonIcon(GtkWidget* button, const char* icon, const std::string& title) {
    // Each call replaces the previous image, so the toggle button swaps its icon in place.
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU));
    gtk_widget_set_tooltip_text(button, title.c_str());
    // The accessible name follows the tooltip, so assistive tools announce the same title the
    // tooltip shows.
    atk_object_set_name(gtk_widget_get_accessible(button), title.c_str());
  }

  // Dragging the bar's background moves it.
  static gboolean onPress(GtkWidget* w, GdkEventButton* ev, gpointer) {
    // Only a single press of the first button drags; double presses and other buttons return FALSE
    // and pass on.
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(w), 1, static_cast<int>(ev->x_root),
                               static_cast<int>(ev->y_root), ev->time);
    // TRUE ends handling of this press once the drag has begun.
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* dot_ = nullptr;
  GtkWidget* time_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* toggle_ = nullptr;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<meeting::PromptPanel> GtkPromptPanels::show(const meeting::PromptContent& content,
                                                            std::function<void(int)> pressed) {
  // The caller owns the panel; releasing it destroys the window through the destructor.
  return std::make_unique<GtkPromptPanel>(content, std::move(pressed));
}

std::unique_ptr<meeting::BarPanel> GtkBarPanels::build(const meeting::BarTitles& titles,
                                                       std::function<void()> toggle,
                                                       std::function<void()> stop) {
  return std::make_unique<GtkBarPanel>(titles, std::move(toggle), std::move(stop));
}

}  // namespace pindral::linux_backend
