/*
 * Hands LinuxSetup a routine that registers the Linux update platform: a factory for the Updater
 * with its GTK windows, feed URL, public key and relaunch routine, the blocking alert, and a
 * startup hook that starts updates with a way to ask whether the app has unsaved changes. Settings
 * set for testing replace the built-in deployment's feed URL and public key field by field, an
 * empty one falling back to the built-in value.
 */
#include "linux/updater/setup.h"

#include <gio/gio.h>
#include <glib.h>

#include <mutex>

#include "core/app/startup.h"
#include "core/config/deployment.h"
#include "core/shell/shell.h"
#include "core/updater/integration.h"
#include "core/updater/updater.h"
#include "linux/setup.h"
#include "linux/updater/gtk_update_windows.h"

namespace pindral::linux_backend {
namespace {

// Guards the testing overrides, written by setUpdateSettingsForTesting and read each time a
// framework is created.
std::mutex g_mu;
std::string g_feedUrl;
std::string g_publicKey;

// Starts the version `current` names, asking it to take over the application's name on the
// session bus, then ends this process through the quit path. Main thread.
Status relaunch(const std::string& root) {
  // For root "/opt/pindral" this is "/opt/pindral/current/bin/pindral"; without
  // G_SPAWN_SEARCH_PATH the path is used as given.
  std::string program = root + "/current/bin/pindral";
  gchar* argv[] = {program.data(), const_cast<gchar*>("--replace"), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Error::wrap("the new version could not be started: ", Error(why));
  }
  // This process asks to quit only once the new one has been started; a failed spawn leaves it
  // running and returns the error.
  if (auto shell = shellHandle()) shell->requestQuit();
  return okStatus();
}

LinuxSetup install([] {
  updater::UpdatePlatform platform;
  platform.createFramework = [] {
    updater::UpdaterConfig config;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      config.feedUrl = g_feedUrl.empty() ? builtInDeployment().updateFeedUrl : g_feedUrl;
      config.publicKey = g_publicKey.empty() ? builtInDeployment().updatePublicKey : g_publicKey;
    }
    config.currentVersion = PINDRAL_VERSION;
    // The running binary's own path on Linux.
    config.executable = "/proc/self/exe";
    config.relaunch = relaunch;
    return std::make_unique<updater::Updater>(std::move(config), makeGtkUpdaterWindows());
  };
  platform.alert = showUpdateAlert;
  updater::setUpdatePlatform(std::move(platform));
  startupHooks().startUpdates = [](App& app) {
    // The callback holds the app by reference, so the app must outlive the updates.
    updater::startUpdates([&app] { return app.hasUnsavedChanges(); });
  };
});

}  // namespace

void setUpdateSettingsForTesting(std::string feedUrl, std::string publicKey) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_feedUrl = std::move(feedUrl);
  g_publicKey = std::move(publicKey);
}

}  // namespace pindral::linux_backend
