#include "core/app/startup.h"

#include <atomic>
#include <iostream>
#include <optional>

#include "core/agents/agents.h"
#include "core/agents/skills.h"
#include "core/app/host_steps.h"
#include "core/app/registry.h"
#include "core/meeting/meeting.h"
#include "core/base/task.h"
#include "core/config/deployment.h"
#include "core/meeting/recordings.h"
#include "core/shell/file_server.h"
#include "core/shell/runtime.h"
#include "core/web_routes/web_routes.h"

namespace pindral {
namespace {
std::atomic<App*> g_app{nullptr};

std::vector<Menu> buildMenu(App& app) {
  auto newNote = [] {
    auto shell = shellHandle();
    if (!shell) return;
    if (auto window = shell->currentWindow()) window->runScript(kNewNoteScript);
  };
  auto newWindow = [&app] { (void)app.OpenWindow("/app"); };
  auto reload = [&app] {
    std::string name = "main";
    if (auto shell = shellHandle()) {
      if (auto window = shell->currentWindow()) name = window->name();
    }
    // The reload may ask a question, so it runs on its own task and the menu returns at once.
    startTask([&app, name] { app.reload(name); });
  };
  return {
      {"Pindral",
       {
           {"About Pindral", "", MenuRole::kAbout},
           {"Hide Pindral", "CmdOrCtrl+h", MenuRole::kHide, nullptr, true},
           {"Quit Pindral", "CmdOrCtrl+q", MenuRole::kQuit, nullptr, true},
       }},
      {"File",
       {
           {"New Note", "CmdOrCtrl+n", MenuRole::kNone, newNote},
           {"New Window", "CmdOrCtrl+Shift+n", MenuRole::kNone, newWindow},
       }},
      {"Edit",
       {
           {"Undo", "CmdOrCtrl+z", MenuRole::kUndo},
           {"Redo", "CmdOrCtrl+Shift+z", MenuRole::kRedo},
           {"Cut", "CmdOrCtrl+x", MenuRole::kCut, nullptr, true},
           {"Copy", "CmdOrCtrl+c", MenuRole::kCopy},
           {"Paste", "CmdOrCtrl+v", MenuRole::kPaste},
           {"Paste and Match Style", "CmdOrCtrl+Shift+v", MenuRole::kPasteAndMatchStyle},
           {"Delete", "", MenuRole::kDelete},
           {"Select All", "CmdOrCtrl+a", MenuRole::kSelectAll},
       }},
      {"View",
       {
           {"Reload", "CmdOrCtrl+r", MenuRole::kNone, reload},
       }},
      {"Window",
       {
           {"Minimise", "CmdOrCtrl+m", MenuRole::kMinimise},
           {"Zoom", "", MenuRole::kZoom},
           {"Bring All to Front", "", MenuRole::kBringAllToFront, nullptr, true},
       }},
  };
}

}  // namespace

StartupHooks& startupHooks() {
  static StartupHooks hooks;
  return hooks;
}

App* runningApp() { return g_app.load(); }

WindowOptions mainWindowOptions() {
  return {"main", "Pindral", 1240, 820, 780, 560, std::string(kLocalOrigin) + "/"};
}

WindowOptions pageWindowOptions(const std::string& name, const std::string& path) {
  return {name, "Pindral", 1040, 780, 560, 420, std::string(kLocalOrigin) + path};
}

int runPindral(const StartupEnvironment& env) {
  std::ostream& log = env.log ? *env.log : std::cerr;

  // 1. The host object, alive for the rest of the process. It is never destroyed, because
  // detached binding tasks and the meeting delivery thread may still use it while the process
  // exits.
  static App& app = *new App;
  g_app.store(&app);

  // 2. The asset root.
  if (env.carried == nullptr) {
    log << "pindral: no carried web client\n";
    return 1;
  }
  Result<CarriedTree> root = env.carried->subTree("frontend/dist");
  if (!root.ok()) {
    log << "pindral: " << root.error().message() << "\n";
    return 1;
  }

  // The skill bundle and other carried files are read from the same tree.
  setCarriedFileReader([carried = env.carried](const std::string& path) -> Result<std::string> {
    auto bytes = carried->find(path);
    if (!bytes) return Error("the carried file " + path + " is missing");
    return std::string(*bytes);
  });
  setHostSteps({[] { app.CancelLogin(); }, [] { app.StopDictation(); },
                [](std::function<void()> kept) { meeting::stopCaptureThen(std::move(kept)); }});

  // 3. The shell application with App as its one bound service, the local routes in front of
  // the file server, and the quit question and shutdown action.
  auto bindings = std::make_shared<Bindings>();
  registerAllBindings(*bindings, app);
  auto policies = std::make_shared<PagePolicyCache>(
      [tree = root.value()]() -> std::optional<std::string> {
        auto html = tree.find("app.html");
        if (!html) return std::nullopt;
        return std::string(*html);
      },
      builtInDeployment());
  static std::unique_ptr<RuntimeEndpoint> runtime;
  runtime = std::make_unique<RuntimeEndpoint>(bindings, [](const std::string& window) {
    if (auto shell = std::dynamic_pointer_cast<ShellApplication>(shellHandle())) {
      shell->runtimeReady(window);
    }
  });
  ApplicationOptions options;
  options.name = "Pindral";
  options.assets = documentRoutes(runtime->wrap(fileServer(root.value())), policies);
  options.quitQuestion = [] { return app.shouldQuit(); };
  options.shutdown = [](std::function<void()> settled) { app.shutdown(std::move(settled)); };
  std::shared_ptr<ShellApplication> shell = env.createApplication(std::move(options));

  // 4. The shell handle.
  setShellHandle(shell);

  // 5. The application menu.
  shell->setMenu(buildMenu(app));

  // 6-7. The main window with its closing check.
  std::shared_ptr<Window> main = shell->createWindow(mainWindowOptions());
  app.guard(main);

  // 8. Closing the main window asks the application to terminate, through the quit question.
  main->addClosedListener([] {
    if (auto s = shellHandle()) s->requestQuit();
  });

  // 9. The first runtime-ready of the main window starts the update integration, once.
  auto updatesStarted = std::make_shared<std::atomic<bool>>(false);
  main->addRuntimeReadyListener([updatesStarted] {
    if (updatesStarted->exchange(true)) return;
    if (startupHooks().startUpdates) startupHooks().startUpdates(app);
  });

  // 10. URLs the system hands to the application.
  shell->onLaunchedWithURL([](const std::string& url) { app.openURL(url); });

  // 11. Meeting events and the microphone poll.
  app.watchMeetings();

  // 12. Refresh the agents' installed skills in the background.
  startSkillRefresh();

  // 13. Run until the application ends.
  Status ran = shell->run();
  if (!ran.ok()) {
    log << "pindral: " << ran.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace pindral
