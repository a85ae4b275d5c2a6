#include "core/detection/mic_users.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/app/app.h"
#include "core/app/registry.h"

namespace pindral::detection {
namespace {

// How many processes the search for a desktop application examines: the recording process
// itself and at most seven of its ancestors.
constexpr int kAncestorWalk = 8;
// A bound on the walk that decides whether a process descends from this one, against a
// process table that reports a cycle.
constexpr int kDescendantWalk = 256;

std::mutex g_envMu;
std::optional<ScanEnv>& envSlot() {
  static std::optional<ScanEnv> env;
  return env;
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool descendsFrom(ProcessTable& table, int pid, int ancestor) {
  for (int i = 0; i < kDescendantWalk && pid > 0; ++i) {
    if (pid == ancestor) return true;
    if (pid == 1) return false;
    pid = table.parentOf(pid);
  }
  return false;
}

// A helper process of a web engine: WebKit's web, network and GPU processes, and the renderer,
// utility and zygote processes of Chromium-based browsers and of Firefox. They record on behalf of
// the browser that started them.
bool isWebEngineHelper(ProcessTable& table, int pid) {
  std::string exe = baseName(table.executablePath(pid));
  if ((startsWith(exe, "WebKit") || startsWith(exe, "WPE")) && endsWith(exe, "Process")) {
    return true;
  }
  std::vector<std::string> args = table.commandLine(pid);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (startsWith(args[i], "--type=") || args[i] == "-contentproc") return true;
  }
  return false;
}

// The desktop application that `pid` or one of its ancestors belongs to, examining at most
// `limit` processes from `pid` upwards.
std::optional<std::string> desktopOwner(const ScanEnv& env, int pid, int limit) {
  for (int i = 0; i < limit && pid > 1; ++i) {
    std::string exe = env.processes->executablePath(pid);
    if (!exe.empty()) {
      if (auto name = env.applications->nameOfExecutable(exe)) return name;
    }
    pid = env.processes->parentOf(pid);
  }
  return std::nullopt;
}

// The browser that started a web engine helper: the desktop application among its ancestors,
// else the executable of its nearest ancestor that is not a helper itself.
std::optional<std::string> browserOf(const ScanEnv& env, int helper) {
  int parent = env.processes->parentOf(helper);
  if (auto name = desktopOwner(env, parent, kAncestorWalk)) return name;
  int pid = parent;
  for (int i = 0; i < kAncestorWalk && pid > 1; ++i) {
    if (!isWebEngineHelper(*env.processes, pid)) {
      std::string exe = baseName(env.processes->executablePath(pid));
      if (!exe.empty()) return exe;
    }
    pid = env.processes->parentOf(pid);
  }
  return std::nullopt;
}

std::optional<std::string> nameOf(const ScanEnv& env, const CaptureStream& stream) {
  int pid = stream.pid;
  if (pid > 0 && isWebEngineHelper(*env.processes, pid)) {
    if (auto browser = browserOf(env, pid)) return browser;
  }
  if (!stream.applicationName.empty()) return stream.applicationName;
  if (pid > 0) {
    if (auto owner = desktopOwner(env, pid, kAncestorWalk)) return owner;
  }
  if (!stream.binary.empty()) return baseName(stream.binary);
  if (pid > 0) {
    std::string exe = baseName(env.processes->executablePath(pid));
    if (!exe.empty()) return exe;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> scanMicUsers(const ScanEnv& env) {
  if (env.streams == nullptr) return std::nullopt;
  std::optional<std::vector<CaptureStream>> streams = env.streams->captureStreams();
  if (!streams) return std::nullopt;
  std::vector<std::string> names;
  for (const CaptureStream& stream : *streams) {
    if (stream.monitorSource || stream.moduleStream) continue;
    if (stream.pid > 0 && env.ownPid > 0 && descendsFrom(*env.processes, stream.pid, env.ownPid)) {
      continue;
    }
    std::optional<std::string> name = nameOf(env, stream);
    if (!name || name->empty()) continue;
    if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  }
  return names;
}

std::int32_t writeNames(const std::vector<std::string>& names, char* buffer,
                        std::int32_t capacity) {
  if (capacity > 0) buffer[0] = '\0';
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += names[i];
  }
  if (capacity > 0) {
    std::size_t n = std::min(joined.size(), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(buffer, joined.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::int32_t>(names.size());
}

std::optional<ScanEnv> setScanEnv(std::optional<ScanEnv> env) {
  std::lock_guard<std::mutex> lock(g_envMu);
  std::optional<ScanEnv> old = envSlot();
  envSlot() = env;
  return old;
}

}  // namespace pindral::detection

namespace pindral::detection {

bool detectionInstalled() {
  std::lock_guard<std::mutex> lock(g_envMu);
  return envSlot().has_value();
}

}  // namespace pindral::detection

extern "C" std::int32_t PindralMicUsers(char* buffer, std::int32_t capacity) {
  using namespace pindral::detection;
  if (capacity > 0) buffer[0] = '\0';
  std::optional<ScanEnv> env;
  {
    std::lock_guard<std::mutex> lock(g_envMu);
    env = envSlot();
  }
  if (!env) return -1;
  std::optional<std::vector<std::string>> names = scanMicUsers(*env);
  if (!names) return -1;
  return writeNames(*names, buffer, capacity);
}

namespace pindral::meeting {

MicUsersResult MicUsers() {
  std::vector<char> buffer(kMicUsersCapacity);
  std::int32_t count = PindralMicUsers(buffer.data(), kMicUsersCapacity);
  MicUsersResult result;
  if (count < 0) return result;
  result.ok = true;
  std::string text(buffer.data());
  if (text.empty()) return result;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    result.names.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return result;
}

}  // namespace pindral::meeting

namespace pindral {

bool App::MeetingDetection() { return meeting::MicUsers().ok; }

namespace {
const BindingRegistration kDetectionBindings([](Bindings& b, App& app) {
  b.add("MeetingDetection", [&app](const Caller&) { return app.MeetingDetection(); });
});
}  // namespace

}  // namespace pindral
