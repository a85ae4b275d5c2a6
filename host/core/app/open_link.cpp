/*
 * Checks the paths and links that may open windows or steer the main page, and carries out the
 * window bindings. A link the system hands over goes through linkPath. An accepted path is stored
 * until the page takes it with TakeOpenedPath. When the main window exists, the main window is
 * also brought forward and the path is sent as a pindral-open event.
 */
#include "core/app/open_link.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/app/startup.h"
#include "core/app/url.h"
#include "core/config/deployment.h"
#include "core/shell/shell.h"

namespace pindral {
namespace {

// Compiled once at process start.
const RE2 kWindowPath("^/app(/[A-Za-z0-9:%_~-][A-Za-z0-9:%._~-]*){0,6}(#full)?$");
// Accepts a workspace, a note or shared item (optionally inside a workspace), or a public page
// whose name may use letters and digits of any script.
const RE2 kLinkPath(
    "^/app/workspaces/[A-Za-z0-9:_~-]+$|^/app/(workspaces/[A-Za-z0-9:_~-]+/)?(notes|shared)/"
    "[A-Za-z0-9_-]+$|^/public/[\\p{L}\\p{N}_-]+$");
// Lowercase hex in groups of 8-4-4-4-12, with a version digit of 1 to 5 and a variant digit of 8,
// 9, a or b.
const RE2 kPublicId("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Gives each opened page window a distinct name: page-1, page-2, and so on.
std::atomic<int> g_windowCounter{0};

std::mutex g_openedMu;
// The last accepted link path, waiting for the main page; a newer link replaces one not yet taken.
std::string g_openedPath;

// Compares byte by byte without regard to ASCII case, so host names match whatever their case.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void bringMainForward() {
  auto shell = shellHandle();
  if (!shell) return;
  if (auto main = shell->windowByName("main")) {
    main->unminimise();
    main->show();
    main->focus();
  }
}

const BindingRegistration kWindowBindings([](Bindings& b, App& app) {
  b.add("OpenWindow", [&app](const Caller&, std::string path) { return app.OpenWindow(path); });
  b.add("CloseWindow", [&app](const Caller& c) { app.CloseWindow(c); });
  b.add("PrintPage", [&app](const Caller& c) { app.PrintPage(c); });
  b.add("Reload", [&app](const Caller& c) { app.Reload(c); });
  b.add("OpenExternal", [&app](const Caller&, std::string url) { return app.OpenExternal(url); });
  b.add("TakeOpenedPath", [&app](const Caller&) { return app.TakeOpenedPath(); });
});

}  // namespace

// The length check comes first, so over-long paths never reach the regex.
bool isWindowPath(std::string_view path) {
  return path.size() <= 512 && RE2::FullMatch(path, kWindowPath);
}

std::optional<std::string> linkPath(std::string_view url, std::string_view serviceOrigin) {
  std::optional<ParsedUrl> u = parseUrl(url);
  if (!u || u->hasUserInfo) return std::nullopt;

  std::optional<ParsedUrl> service = parseUrl(serviceOrigin);
  // Service links: only https on the service's own host.
  if (u->scheme == "https" && service && equalFold(u->host, service->host)) {
    if (u->escapedPath.size() > 2048) return std::nullopt;
    // The regex checks path, yet escapedPath is what is returned, so both must split into the same
    // number of segments; otherwise the checked path and the returned path could differ.
    if (std::count(u->escapedPath.begin(), u->escapedPath.end(), '/') !=
        std::count(u->path.begin(), u->path.end(), '/')) {
      return std::nullopt;
    }
    if (!RE2::FullMatch(u->path, kLinkPath)) return std::nullopt;
    std::string out = u->escapedPath;
    // The fragment is only required to be present; its escaped text is carried over unchecked.
    if (!u->fragment.empty()) out += "#" + u->escapedFragment;
    return out;
  }

  if (u->scheme == "pindral") {
    // A query counts only when a '?' appears and the parsed query is non-empty, so a bare trailing
    // '?' is let through.
    bool hasQuery = url.find('?') != std::string_view::npos && !u->query.empty();
    // A path of size one or less, that is empty or "/" alone, leads nowhere.
    if (hasQuery || !u->fragment.empty() || u->path.size() <= 1) return std::nullopt;
    if (u->host == "open") {
      if (u->escapedPath.size() > 512 || !RE2::FullMatch(u->escapedPath, kWindowPath)) {
        return std::nullopt;
      }
      return u->escapedPath;
    }
    if (u->host == "watch") {
      std::string id = u->path.substr(1);
      if (!RE2::FullMatch(id, kPublicId)) return std::nullopt;
      return "/public/" + id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> linkPath(std::string_view url) {
  return linkPath(url, builtInDeployment().serviceOrigin);
}

Status App::OpenWindow(const std::string& path) {
  if (!isWindowPath(path)) return Error("not a page of this app");
  auto shell = shellHandle();
  if (!shell) return Error("no window to open");
  int n = ++g_windowCounter;
  auto window = shell->createWindow(pageWindowOptions("page-" + std::to_string(n), path));
  // The window is guarded only when the shell created one, but success is reported either way.
  if (window) guard(window);
  return okStatus();
}

void App::CloseWindow(const Caller& caller) {
  // The main window is never closed through this binding.
  if (caller.window == "main") return;
  auto shell = shellHandle();
  if (!shell) return;
  if (auto window = shell->windowByName(caller.window)) window->close();
}

void App::PrintPage(const Caller& caller) { printWindow(caller.window); }

void App::Reload(const Caller& caller) {
  // A window that is gone (or a shell that is not there) has nothing to reload; the reload would
  // otherwise still stop dictation serving another window.
  auto shell = shellHandle();
  if (!shell || !shell->windowByName(caller.window)) return;
  reload(caller.window);
}

Status App::OpenExternal(const std::string& url) {
  std::optional<ParsedUrl> u = parseUrl(url);
  // Only http or https links with a host and no user info reach the browser, and they are passed
  // on in their original text.
  if (!u || (u->scheme != "https" && u->scheme != "http") || !u->hasAuthority || u->host.empty() ||
      u->hasUserInfo) {
    return Error("invalid external link");
  }
  openInBrowser(url);
  return okStatus();
}

std::string App::TakeOpenedPath() {
  std::lock_guard<std::mutex> lock(g_openedMu);
  // Hands the path over once; later calls return empty text until another link arrives.
  return std::exchange(g_openedPath, std::string());
}

void App::openURL(const std::string& url) {
  if (url == "pindral://resume") {
    bringMainForward();
    return;
  }
  std::optional<std::string> path = linkPath(url);
  if (!path) return;
  {
    std::lock_guard<std::mutex> lock(g_openedMu);
    // Stored before the main-window check, so a link that arrives before the main window exists is
    // still waiting when its page asks.
    g_openedPath = *path;
  }
  auto shell = shellHandle();
  if (!shell || !shell->windowByName("main")) return;
  bringMainForward();
  emitEvent("pindral-open", *path);
}

}  // namespace pindral
