/*
 * Implements MainQueue on GLib's default main context: each task becomes a GSource holding a
 * heap-allocated Call, which runs it and is freed once the source goes. Timer ids are GLib source
 * ids.
 */
#include "linux/shell/glib_main_queue.h"

#include <future>
#include <memory>

namespace pindral::linux_backend {
namespace {

struct Call {
  Task task;
  bool repeating = false;
};

gboolean runCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->task();
  // A one-shot source is removed here, and freeCall then deletes its Call.
  return call->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeCall(gpointer data) { delete static_cast<Call*>(data); }

guint attach(GSource* source, Task task, bool repeating) {
  g_source_set_callback(source, runCall, new Call{std::move(task), repeating}, freeCall);
  guint id = g_source_attach(source, g_main_context_default());
  // The context keeps the source alive until it is destroyed.
  g_source_unref(source);
  return id;
}

guint toMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Negative delays clamp to 0, so -5 ms becomes 0; fractions truncate, so 1.9 ms becomes 1.
  return ms < 0 ? 0u : static_cast<guint>(ms);
}

}  // namespace

void GLibMainQueue::post(Task task) {
  GSource* source = g_idle_source_new();
  // Idle sources start below default priority; raising it keeps posted tasks from waiting behind
  // ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, std::move(task), false);
}

TimerId GLibMainQueue::postAfter(Duration delay, Task task) {
  return attach(g_timeout_source_new(toMillis(delay)), std::move(task), false);
}

TimerId GLibMainQueue::repeat(Duration interval, Task task) {
  return attach(g_timeout_source_new(toMillis(interval)), std::move(task), true);
}

void GLibMainQueue::cancel(TimerId id) {
  if (id == 0) return;
  // Finding and destroying a source by id is safe from any thread, unlike g_source_remove.
  GSource* source = g_main_context_find_source_by_id(g_main_context_default(), static_cast<guint>(id));
  if (source != nullptr) g_source_destroy(source);
}

bool GLibMainQueue::isCurrent() const { return g_main_context_is_owner(g_main_context_default()); }

void runOnMainAndWait(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waiter = done->get_future();
  // fn is captured by reference; the wait below keeps it alive until the task has run.
  mainQueue().post([&fn, done] {
    fn();
    done->set_value();
  });
  waiter.wait();
}

}  // namespace pindral::linux_backend
