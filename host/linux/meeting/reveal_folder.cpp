/*
 * Shows a path in the file manager. The path must exist; it is turned into a file URI, and the
 * session bus's FileManager1 service is asked to select it. If that fails, the URI is opened with
 * the default application. GLib results sit in unique_ptrs with the deleters below, so every
 * return frees them.
 */
#include "linux/meeting/reveal_folder.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace pindral::linux_backend {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// Bounds the blocking D-Bus call, so a missing or hung file manager delays the fallback by at most
// five seconds.
constexpr int kFileManagerTimeoutMs = 5000;

bool showItems(const std::string& uri) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> busError(raw);
  if (!bus) return false;
  // The "^as" format reads this null-terminated C array as the URI list, and the empty string is
  // the startup id.
  const gchar* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> callError(raw);
  return reply != nullptr;
}

}  // namespace

Status revealFolderInFileManager(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Error("The file " + folder + " does not exist.");
  GError* raw = nullptr;
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> uriError(raw);
  if (!uri) return Error(std::string("cannot show ") + folder + ": " + uriError->message);
  if (showItems(uri.get())) return okStatus();
  raw = nullptr;
  // Reached when the bus or the call failed; the default handler opens the folder itself rather
  // than selecting it.
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> launchError(raw);
    return Error(std::string("cannot show ") + folder + ": " +
                 (launchError ? launchError->message : "no file manager"));
  }
  return okStatus();
}

}  // namespace pindral::linux_backend
