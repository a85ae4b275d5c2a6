// Holds back a system shutdown (and sleep) through systemd-logind while the app has work that its
// shutdown action must see: a "delay" inhibitor, taken while needed and released when not. When
// logind announces the shutdown, the app runs its shutdown action and ends, which releases the
// inhibitor and lets the shutdown go on. Where no logind runs on the system bus, nothing is held.
//
// Everything here runs on the main thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace pindral::linux_backend {

class LogindHold : public std::enable_shared_from_this<LogindHold> {
 public:
  // `onSystemShutdown` runs when logind announces a shutdown while the inhibitor is held.
  static std::shared_ptr<LogindHold> create(std::function<void()> onSystemShutdown);
  ~LogindHold();
  LogindHold(const LogindHold&) = delete;
  LogindHold& operator=(const LogindHold&) = delete;

  // Takes the inhibitor when `needed` and none is held or asked for; releases it when not.
  void setNeeded(bool needed);
  // Releases the inhibitor for good: the shutdown action has run.
  void releaseForGood();

 private:
  explicit LogindHold(std::function<void()> onSystemShutdown);
  void start();
  void take();
  void drop();
  void apply();
  static void onInhibited(GObject* source, GAsyncResult* result, gpointer data);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer data);

  std::function<void()> onSystemShutdown_;
  GDBusConnection* bus_ = nullptr;  // null where no logind runs
  guint subscription_ = 0;
  bool needed_ = false;
  bool asking_ = false;    // an Inhibit call is under way
  bool refused_ = false;   // logind refused the last Inhibit call
  bool sleeping_ = false;  // between PrepareForSleep(true) and PrepareForSleep(false)
  bool done_ = false;      // released for good
  int fd_ = -1;            // the inhibitor; closing it releases it
};

}  // namespace pindral::linux_backend
