#include "linux/shell/logind_hold.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace pindral::linux_backend {
namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWhy = "Pindral is recording a meeting or has unsaved changes";
}  // namespace

std::shared_ptr<LogindHold> LogindHold::create(std::function<void()> onSystemShutdown) {
  std::shared_ptr<LogindHold> hold(new LogindHold(std::move(onSystemShutdown)));
  hold->start();
  return hold;
}

LogindHold::LogindHold(std::function<void()> onSystemShutdown)
    : onSystemShutdown_(std::move(onSystemShutdown)) {}

LogindHold::~LogindHold() {
  drop();
  if (bus_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void LogindHold::start() {
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS where set). Without one, or without logind on it,
  // there is nothing to hold and nothing to say: the app works as before.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kLogind), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (!owned) {
    g_object_unref(bus);
    return;
  }
  bus_ = bus;
  // The subscription's data is a plain pointer: it is removed in the destructor, on the main
  // thread, before the object goes.
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, nullptr, kManagerPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
}

void LogindHold::setNeeded(bool needed) {
  needed_ = needed;
  // A refusal is not asked again until the need has cleared and comes back.
  if (!needed) refused_ = false;
  apply();
}

void LogindHold::releaseForGood() {
  done_ = true;
  drop();
}

void LogindHold::apply() {
  bool want = needed_ && !sleeping_ && !done_;
  if (want && fd_ < 0 && !asking_ && !refused_) take();
  if (!want) drop();
}

void LogindHold::take() {
  if (bus_ == nullptr) return;
  asking_ = true;
  // The answer may come after this object is gone; the call holds a weak reference.
  auto* weak = new std::weak_ptr<LogindHold>(weak_from_this());
  g_dbus_connection_call_with_unix_fd_list(
      bus_, kLogind, kManagerPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "shutdown:sleep", "Pindral", kWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, onInhibited, weak);
}

void LogindHold::drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void LogindHold::onInhibited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<LogindHold>> weak(static_cast<std::weak_ptr<LogindHold>*>(data));
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  int fd = -1;
  if (reply != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds != nullptr) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds != nullptr) g_object_unref(fds);
  if (error != nullptr) g_error_free(error);

  auto self = weak->lock();
  if (!self) {
    if (fd >= 0) ::close(fd);
    return;
  }
  self->asking_ = false;
  self->fd_ = fd;
  self->refused_ = fd < 0;
  // The need may have changed while logind answered.
  self->apply();
}

void LogindHold::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<LogindHold*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  std::string name = signal;
  if (name == "PrepareForShutdown" && starting && self->fd_ >= 0) {
    // The system waits for this inhibitor: run the shutdown action, which ends the app and with
    // it the inhibitor.
    if (self->onSystemShutdown_) self->onSystemShutdown_();
  } else if (name == "PrepareForSleep") {
    // Nothing needs saving before sleep; the inhibitor is let go so the machine can sleep, and
    // taken again after waking while it is still needed.
    self->sleeping_ = starting;
    self->apply();
  }
}

}  // namespace pindral::linux_backend
