// Agent detection, connection and the registry. The bindings run on binding tasks, several at
// once; they take no lock: each registry update is one read-modify-write of the whole file, and
// the skill's script may write the same file (the last writer wins).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/agents/agents.h"
#include "core/agents/files.h"
#include "core/agents/raw_json.h"
#include "core/agents/skills.h"
#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/base/json_depth.h"
#include "core/config/deployment.h"

namespace pindral {
namespace {

// Guards both the system set and the carried-file reader. Callers copy the value under it and call
// the copy after unlocking, so the default bundle loader can take this non-recursive lock itself
// without deadlock.
std::mutex g_systemMu;
CarriedFileReader g_carriedReader;  // guarded by g_systemMu

AgentSystem& systemSlot() {
  static AgentSystem system = defaultAgentSystem();
  return system;
}

// $HOME wins when set and non-empty; otherwise the password database entry for the real user id is
// used, and this fails only when that entry names no home either.
Result<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  // Without HOME, the password database names the account's home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no bound; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error("cannot find the home directory");
}

// Only an absolute value counts, so an empty or relative XDG_CONFIG_HOME is ignored and home "/h"
// gives "/h/.config".
std::string configFolderFromEnvironment(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  return joinPath(home, ".config");
}

// The read happens outside the lock, so a slow read does not hold up setAgentSystem or other
// callers.
Result<std::string> bundleFromCarriedTree() {
  CarriedFileReader reader;
  {
    std::lock_guard<std::mutex> lock(g_systemMu);
    reader = g_carriedReader;
  }
  if (!reader) return Error("the carried files are not available");
  return reader(kSkillBundlePath);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps table order. The configuration folder is looked up at most once per call, and only if some
// row needs it; e.g. with home "/h", "claude" counts when "/h/.claude" is a folder,
// "claude-desktop" when "<config folder>/Claude" is.
std::vector<std::string> installedAgents(const std::string& home, const AgentSystem& system) {
  std::vector<std::string> names;
  std::string configHome;
  for (const AgentInfo& agent : agentTable()) {
    std::string base = home;
    if (agent.inConfigHome) {
      if (configHome.empty()) configHome = system.configFolder(home);
      base = configHome;
    }
    if (isDirectory(joinPath(base, agent.configFolder))) names.push_back(agent.name);
  }
  return names;
}

const AgentInfo* findAgent(const std::string& name) {
  for (const AgentInfo& agent : agentTable()) {
    if (agent.name == name) return &agent;
  }
  return nullptr;
}

bool isUrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// Built once and never changed, so findAgent may hand out pointers into it. Columns follow
// AgentInfo: name, configuration folder, whether that folder lies in the configuration home,
// skills folder.
const std::vector<AgentInfo>& agentTable() {
  static const std::vector<AgentInfo> table = {
      {"claude", ".claude", false, ".claude/skills"},
      {"codex", ".codex", false, ".agents/skills"},
      {"claude-desktop", "Claude", true, ".config/pindral/skills"},
      {"chatgpt", "com.openai.chat", true, ".config/pindral/skills"},
  };
  return table;
}

AgentSystem defaultAgentSystem() {
  AgentSystem s;
  s.homeDirectory = homeFromEnvironment;
  s.configFolder = configFolderFromEnvironment;
  s.loadSkillBundle = bundleFromCarriedTree;
  // Both token helpers fail by default, so until a backend replaces them ConnectAgents stops
  // before the registry write and DisconnectAgents before touching the registry.
  s.saveToken = [](const std::string&, const std::string&) -> Status {
    return Error("could not save the token in the Keychain");
  };
  s.removeToken = [](const std::string&) -> Status {
    return Error("could not remove the token from the Keychain");
  };
  return s;
}

// The old set is moved out before the new one moves in, both under the lock, so no reader sees a
// half-replaced set.
AgentSystem setAgentSystem(AgentSystem system) {
  std::lock_guard<std::mutex> lock(g_systemMu);
  AgentSystem old = std::move(systemSlot());
  systemSlot() = std::move(system);
  return old;
}

// A copy, so the caller's calls run unlocked and are unaffected by a concurrent replacement.
AgentSystem currentAgentSystem() {
  std::lock_guard<std::mutex> lock(g_systemMu);
  return systemSlot();
}

void setCarriedFileReader(CarriedFileReader reader) {
  std::lock_guard<std::mutex> lock(g_systemMu);
  g_carriedReader = std::move(reader);
}

bool isValidApiToken(const std::string& token) {
  const std::string& prefix = builtInDeployment().apiTokenPrefix;
  // The length check comes first, so the compare and the character walk stay inside the token;
  // e.g. a four-character prefix needs exactly 47 characters, the last 43 URL-safe.
  if (token.size() != prefix.size() + 43 || token.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(prefix.size()), token.end(),
                     isUrlSafe);
}

bool isValidWorkspaceId(const std::string& workspace) {
  if (workspace.empty() || workspace.size() > 200) return false;
  return std::all_of(workspace.begin(), workspace.end(),
                     [](char c) { return isUrlSafe(c) || c == ':'; });
}

std::string agentRegistryPath(const std::string& home) {
  return joinPath(home, ".config/pindral/agents.json");
}

// Keys other than the three are ignored; if objectMembers yields nothing, the result is empty with
// pagesRaw unset. "pages" is kept as text and never parsed, so whatever the script stores there is
// carried through a rewrite.
AgentRegistry decodeAgentRegistry(const std::string& text) {
  AgentRegistry registry;
  auto members = objectMembers(text);
  if (!members) return registry;
  for (const RawMember& m : *members) {
    // A repeated key counts with its last value, as every JSON decoder that keeps one does.
    if (m.key == "pages") {
      registry.pagesRaw = m.raw;
    } else if (m.key == "workspaces") {
      // Cleared so that a repeated key leaves only its last occurrence's entries, not a merge of
      // both.
      registry.workspaces.clear();
      nlohmann::json v = nlohmann::json::parse(m.raw);
      // A value of the wrong type leaves the section empty; non-object entries and non-string
      // fields are dropped, so {"w":{"name":"N","n":1}} keeps only name.
      if (!v.is_object()) continue;
      for (auto& [id, entry] : v.items()) {
        if (!entry.is_object()) continue;
        std::map<std::string, std::string> fields;
        for (auto& [k, fv] : entry.items()) {
          if (fv.is_string()) fields[k] = fv.get<std::string>();
        }
        registry.workspaces[id] = std::move(fields);
      }
    } else if (m.key == "locations") {
      registry.locations.clear();
      nlohmann::json v = nlohmann::json::parse(m.raw);
      if (!v.is_object()) continue;
      for (auto& [path, ws] : v.items()) {
        if (ws.is_string()) registry.locations[path] = ws.get<std::string>();
      }
    }
  }
  return registry;
}

std::string encodeAgentRegistry(const AgentRegistry& registry) {
  // Assembled as compact JSON with the keys in sorted order, then re-indented in one pass, which
  // also applies the markup-safe string escapes everywhere, "pages" included.
  nlohmann::json workspaces = nlohmann::json::object();
  for (const auto& [id, fields] : registry.workspaces) workspaces[id] = fields;
  nlohmann::json locations = nlohmann::json::object();
  for (const auto& [path, ws] : registry.locations) locations[path] = ws;
  // Indent -1 gives compact text; the replace handler writes invalid UTF-8 as U+FFFD instead of
  // throwing.
  auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string compact = "{\"locations\":" + dump(locations);
  // pages goes back in as the text it was read as, and is left out when the file had none.
  if (registry.pagesRaw) compact += ",\"pages\":" + *registry.pagesRaw;
  compact += ",\"workspaces\":" + dump(workspaces) + "}";
  std::string out;
  appendIndentedJson(out, compact, 0);
  out.push_back('\n');
  return out;
}

Status updateAgentRegistry(const std::string& home,
                           const std::function<void(AgentRegistry&)>& change) {
  std::string path = agentRegistryPath(home);
  // Anything but a successful read, a missing file included, starts from an empty registry.
  FileRead read = readWholeFile(path);
  AgentRegistry registry;
  if (read.state == FileRead::State::kRead) {
    // The skill's script writes this file too. Nesting this deep is no registry the app or the
    // script writes, and rewriting it as empty would forget every connection in it.
    if (!jsonNestingWithin(read.bytes)) return Error(kRegistryTooDeep);
    registry = decodeAgentRegistry(read.bytes);
  }
  // Nothing is written until change returns; it edits the decoded copy.
  change(registry);
  std::string text = encodeAgentRegistry(registry);

  Status folder = makeOwnFolder(ownFolder(home));
  if (!folder.ok()) return folder;
  // Written whole beside the old file and renamed over it: a full disk or a crash midway leaves
  // the previous registry as it was, instead of a cut file that would forget every connection.
  return writeFileAtomically(path, text, 0600);
}

std::vector<std::string> detectAgents() {
  AgentSystem system = currentAgentSystem();
  Result<std::string> home = system.homeDirectory();
  if (!home.ok()) return {};
  return installedAgents(*home, system);
}

std::vector<std::string> App::DetectAgents() { return detectAgents(); }

// Order: check inputs, find home and bundle, then for each requested installed agent prepare its
// skills folder, install the skill and register MCP; only then save the token, drop the legacy one
// and record the workspace. The first failure returns at once, leaving agents already handled in
// place.
Result<std::vector<std::string>> App::ConnectAgents(const std::string& token,
                                                    const std::vector<std::string>& agents,
                                                    const std::string& workspace,
                                                    const std::string& name) {
  if (!isValidApiToken(token)) return Error("invalid API token");
  if (!isValidWorkspaceId(workspace) || name.size() > kMaxWorkspaceNameBytes) {
    return Error("invalid workspace");
  }
  AgentSystem system = currentAgentSystem();
  Result<std::string> home = system.homeDirectory();
  if (!home.ok()) return home.error();
  Result<std::string> bundle = system.loadSkillBundle();
  if (!bundle.ok()) return Error("the Pindral skill is missing from this build");

  std::vector<std::string> installed = installedAgents(*home, system);
  std::vector<std::string> handled;
  for (const std::string& agent : agents) {
    // Names that are not installed or not in the table are skipped silently; a repeated name is
    // handled again.
    if (std::find(installed.begin(), installed.end(), agent) == installed.end()) continue;
    // installed holds only table names, so info is never nullptr here.
    const AgentInfo* info = findAgent(agent);
    Result<mode_t> folderMode = prepareSkillsFolder(*home, info->skillsFolder);
    if (!folderMode.ok()) return folderMode.error();
    Status s = installSkill(*bundle, joinPath(*home, info->skillsFolder), *folderMode);
    if (!s.ok()) return s.error();
    s = registerMCP(*home, agent);
    if (!s.ok()) return s.error();
    handled.push_back(agent);
  }
  if (handled.empty()) return Error("no supported agent was found on this Mac");

  Status saved = system.saveToken(workspace, token);
  if (!saved.ok()) return saved.error();
  // Earlier versions kept one agent token under a fixed account; it is superseded now.
  (void)system.removeToken(kLegacyTokenAccount);
  // Replaces the workspace's entry whole, so fields other than name are dropped; locations stay
  // untouched.
  Status updated = updateAgentRegistry(*home, [&](AgentRegistry& r) {
    r.workspaces[workspace] = {{"name", name}};
  });
  if (!updated.ok()) return updated.error();
  return handled;
}

// The token goes first; if removing it fails, the registry still lists the workspace.
Status App::DisconnectAgents(const std::string& workspace) {
  if (!isValidWorkspaceId(workspace)) return Error("invalid workspace");
  AgentSystem system = currentAgentSystem();
  Result<std::string> home = system.homeDirectory();
  if (!home.ok()) return home.error();
  Status removed = system.removeToken(workspace);
  if (!removed.ok()) return removed;
  return updateAgentRegistry(*home, [&](AgentRegistry& r) {
    r.workspaces.erase(workspace);
    // erase returns the next iterator, so the walk stays valid while entries are removed.
    for (auto it = r.locations.begin(); it != r.locations.end();) {
      it = it->second == workspace ? r.locations.erase(it) : std::next(it);
    }
  });
}

namespace {
// The lambdas hold app by reference, so app must outlive the bindings; input checks happen inside
// the App methods.
const BindingRegistration kAgentBindings([](Bindings& b, App& app) {
  b.add("DetectAgents", [&app](const Caller&) { return app.DetectAgents(); });
  b.add("ConnectAgents", [&app](const Caller&, std::string token, std::vector<std::string> agents,
                                std::string workspace, std::string name) {
    return app.ConnectAgents(token, agents, workspace, name);
  });
  b.add("DisconnectAgents",
        [&app](const Caller&, std::string workspace) { return app.DisconnectAgents(workspace); });
});
}  // namespace

}  // namespace pindral
