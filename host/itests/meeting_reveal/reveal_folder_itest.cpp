// Revealing a recording's folder on a real D-Bus session bus and through GIO's real default
// handler lookup: a fake org.freedesktop.FileManager1 on the bus receives ShowItems, and without
// a file manager (or when it fails) the folder goes to the default application for folders,
// here a desktop entry whose program writes its argument to a file. Runs inside
// scripts/itest/meeting_reveal.sh (private bus without service activation, temporary XDG folders).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/meeting/reveal_folder.h"

namespace pindral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* workDir() { return std::getenv("PINDRAL_ITEST_WORK"); }

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default application for folders: a script that writes the path it was given to "opened"
// (through a rename, so a reader never sees half a line). GIO reads these files on its first
// lookup, which comes after this runs.
class DefaultHandler : public ::testing::Environment {
 public:
  void SetUp() override {
    if (workDir() == nullptr) return;
    fs::path work = workDir();
    fs::path script = work / "bin" / "record-open";
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + (work / "opened.tmp").string() +
                          "' && mv '" + (work / "opened.tmp").string() + "' '" +
                          (work / "opened").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    writeFile(
        fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "pindral-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Test Folder Opener\nExec=" + script.string() +
            " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
    writeFile(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
              "[Default Applications]\ninode/directory=pindral-test-opener.desktop\n");
  }
};
const auto* const kHandler = ::testing::AddGlobalTestEnvironment(new DefaultHandler);

// What the default handler was given, once it has run (it is started in the background).
std::string waitForOpened() {
  fs::path opened = fs::path(workDir()) / "opened";
  for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(20ms);
  std::string text = readFile(opened);
  fs::remove(opened);
  return text;
}

// org.freedesktop.FileManager1 on a connection of its own, served by a thread of its own.
class FakeFileManager {
 public:
  explicit FakeFileManager(bool fail) : fail_(fail), thread_([this] { run(); }) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    stop_ = true;
    g_main_context_wakeup(context_);  // stays signalled until the thread's next iteration
    thread_.join();
    g_main_context_unref(context_);
  }
  bool owned() {
    std::lock_guard<std::mutex> lock(mu_);
    return owned_;
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
      "<arg type='s' name='StartupId' direction='in'/></method>"
      "</interface></node>";

  void run() {
    GMainContext* context = context_;
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0;
    if (bus != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
      object =
          g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
    }
    bool owned = object != 0 && requestName(bus, "RequestName");
    {
      std::lock_guard<std::mutex> lock(mu_);
      owned_ = owned;
      ready_ = true;
    }
    cv_.notify_all();
    while (owned && !stop_) g_main_context_iteration(context, TRUE);
    // Gone from the bus before the next test asks for a file manager.
    if (owned) requestName(bus, "ReleaseName");
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  // RequestName answers 1 when the name is ours; ReleaseName answers 1 when it was released.
  static bool requestName(GDBusConnection* bus, const char* method) {
    GVariant* args = std::string(method) == "RequestName"
                         ? g_variant_new("(su)", "org.freedesktop.FileManager1", 4u)
                         : g_variant_new("(s)", "org.freedesktop.FileManager1");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code == 1;
  }

  // Runs on the fake's own thread.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* fake = static_cast<FakeFileManager*>(self);
    std::vector<std::string> uris;
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    {
      std::lock_guard<std::mutex> lock(fake->mu_);
      fake->calls_.push_back(uris);
    }
    if (fake->fail_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the file manager cannot show it");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  const bool fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::vector<std::string>> calls_;
  GMainContext* const context_ = g_main_context_new();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RevealFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (workDir() == nullptr) GTEST_SKIP() << "needs scripts/itest/meeting_reveal.sh";
    // A recording folder's name has a space, which the URI must carry escaped.
    folder_ = fs::path(workDir()) / "Recordings" / "2025-03-07 14-05-09";
    fs::create_directories(folder_);
    uri_ = "file://" + std::string(workDir()) + "/Recordings/2025-03-07%2014-05-09";
  }
  fs::path folder_;
  std::string uri_;
};

TEST_F(RevealFolder, WithoutAFileManagerTheDefaultHandlerOpensTheFolder) {
  Status s = linux_backend::revealFolderInFileManager(folder_.string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(waitForOpened(), folder_.string() + "\n");
}

TEST_F(RevealFolder, TheFileManagerIsAskedToShowTheFolderItself) {
  FakeFileManager manager(/*fail=*/false);
  ASSERT_TRUE(manager.owned());
  Status s = linux_backend::revealFolderInFileManager(folder_.string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{uri_}}));
}

TEST_F(RevealFolder, AFileManagerThatFailsFallsBackToTheDefaultHandler) {
  FakeFileManager manager(/*fail=*/true);
  ASSERT_TRUE(manager.owned());
  Status s = linux_backend::revealFolderInFileManager(folder_.string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{uri_}}));
  EXPECT_EQ(waitForOpened(), folder_.string() + "\n");
}

TEST_F(RevealFolder, AMissingFolderIsTheErrorAndNothingIsAsked) {
  FakeFileManager manager(/*fail=*/false);
  ASSERT_TRUE(manager.owned());
  std::string missing = (fs::path(workDir()) / "Recordings" / "gone").string();
  Status s = linux_backend::revealFolderInFileManager(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(missing), std::string::npos) << s.error().message();
  EXPECT_TRUE(manager.calls().empty());
}

}  // namespace
}  // namespace pindral
