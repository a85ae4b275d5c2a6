// Agent connections: which AI agents are installed for this user, connecting them to a workspace
// (skill, MCP registration, API token, registry) and disconnecting it again. Everything that
// reaches the system goes through the process-wide function values below, so the whole flow runs
// in tests against a temporary home folder and fake keyring helpers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace pindral {

// One row of the agent table. Folders are relative to the home directory, except that a folder
// marked inConfigHome lies under the user's configuration folder ($XDG_CONFIG_HOME, by default
// ~/.config), where desktop applications keep their settings on this platform.
struct AgentInfo {
  std::string name;
  std::string configFolder;  // its presence means the agent is installed
  bool inConfigHome = false;
  std::string skillsFolder;  // always relative to the home directory
};

// The fixed agent table, in its documented order.
const std::vector<AgentInfo>& agentTable();

// --- Process-wide replaceable function values. ---------------------------------------------
using HomeDirectoryLookup = std::function<Result<std::string>()>;
// The user's configuration folder for a given home directory.
using ConfigFolderLookup = std::function<std::string(const std::string& home)>;
using SkillBundleLoader = std::function<Result<std::string>()>;
using TokenSaver = std::function<Status(const std::string& workspace, const std::string& token)>;
using TokenRemover = std::function<Status(const std::string& account)>;
// Reads one file of the carried web client tree (a path such as "frontend/dist/index.html").
using CarriedFileReader = std::function<Result<std::string>(const std::string& path)>;

struct AgentSystem {
  HomeDirectoryLookup homeDirectory;
  ConfigFolderLookup configFolder;
  SkillBundleLoader loadSkillBundle;
  TokenSaver saveToken;
  TokenRemover removeToken;
};

// The defaults: $HOME (else the password database), $XDG_CONFIG_HOME when it is an absolute path
// (else home + "/.config"), the bundle read through the carried-file reader, and token helpers
// that fail until a platform backend installs its own.
AgentSystem defaultAgentSystem();
// Replaces the whole set; returns the previous one so a test can restore it.
AgentSystem setAgentSystem(AgentSystem system);
AgentSystem currentAgentSystem();

// Installed by start-up once the carried tree is available; the default skill-bundle loader reads
// through it. Without one, loading the bundle fails.
void setCarriedFileReader(CarriedFileReader reader);

// Where the carried tree holds the skill bundle.
inline constexpr const char* kSkillBundlePath = "frontend/dist/developers/pindral-skill.zip";
// The keyring service name of the agents' API tokens, and the account earlier versions used.
inline constexpr const char* kAgentTokenService = "Pindral API token";
inline constexpr const char* kLegacyTokenAccount = "pindral";
inline constexpr const char* kRegistryTooDeep =
    "agents.json is nested too deeply to be read, so Pindral left it unchanged";

// --- Checks on what the page passes. -------------------------------------------------------
bool isValidApiToken(const std::string& token);         // apiTokenPrefix + 43 URL-safe characters
bool isValidWorkspaceId(const std::string& workspace);  // 1-200 of A-Z a-z 0-9 : _ -
inline constexpr std::size_t kMaxWorkspaceNameBytes = 200;

// --- The registry shared with the skill's script: <home>/.config/pindral/agents.json. -------
struct AgentRegistry {
  std::map<std::string, std::map<std::string, std::string>> workspaces;
  std::map<std::string, std::string> locations;  // folder path -> workspace identifier
  std::optional<std::string> pagesRaw;           // "pages" as JSON text, exactly as read
};

std::string agentRegistryPath(const std::string& home);
// Decodes registry text; a broken file counts as empty, ill-typed entries are skipped.
AgentRegistry decodeAgentRegistry(const std::string& text);
// Two-space indentation, keys sorted, a final newline.
std::string encodeAgentRegistry(const AgentRegistry& registry);
// Reads the registry (missing or broken counts as empty), applies `change` and writes it back
// in place: folder created with mode 0700, a new file with mode 0600.
Status updateAgentRegistry(const std::string& home,
                           const std::function<void(AgentRegistry&)>& change);

// The agents of the table whose configuration folder exists, in table order.
std::vector<std::string> detectAgents();

}  // namespace pindral
