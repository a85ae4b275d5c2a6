// The Pindral skill in agents' skills folders, and the skill's local MCP server in the settings
// files of the desktop agents that do not read skills folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/result.h"

namespace pindral {

// Each file unpacked from the bundle is read up to this size.
inline constexpr std::size_t kSkillEntryLimit = 4 * 1024 * 1024;

inline constexpr const char* kUnexpectedSkillFile = "unexpected file in the skill bundle";
inline constexpr const char* kCodexServersInline =
    "Codex's settings file lists its MCP servers in a form Pindral cannot add to, so Pindral left "
    "it unchanged";
inline constexpr const char* kClaudeSettingsUnreadable =
    "Claude Desktop's settings file could not be read, so Pindral left it unchanged";

// Unpacks the bundle's files into `folder` (all under "pindral/"): new folders `folderMode`
// (0755, or 0700 inside the app's own folder), new files 0644, existing files overwritten. Files
// of the folder that the bundle does not hold are left alone.
Status installSkill(const std::string& bundle, const std::string& folder, mode_t folderMode = 0755);

// The app's own folder under the home directory (".config/pindral"), which holds the registry and
// the skills folder of the desktop agents; it and every folder in it are owner-only.
std::string ownFolder(const std::string& home);

// Prepares an agent's skills folder for installSkill: when it lies in the app's own folder, that
// folder is made (or made again) owner-only. Answers the mode for new folders.
Result<mode_t> prepareSkillsFolder(const std::string& home, const std::string& skillsFolder);

// True when every file of the bundle is present in `folder` with the same bytes, and also when
// nothing could be done about a difference (the bundle itself is unreadable).
bool skillCurrent(const std::string& bundle, const std::string& folder);

// Rewrites the installed copies that differ from the carried bundle, only where a copy
// ("pindral/SKILL.md") is already installed. Answers the agents whose copy was rewritten. Runs
// once at start-up on a background task.
std::vector<std::string> refreshSkills();
// Starts refreshSkills on a background task.
void startSkillRefresh();

// The command line the desktop agents run for the skill's MCP server.
inline constexpr const char* kMcpCommand = "/usr/bin/python3";
std::string skillScriptPath(const std::string& home);

// Adds the skill's MCP server to the settings file of "chatgpt" (Codex's config.toml) or
// "claude-desktop"; does nothing for other agents.
Status registerMCP(const std::string& home, const std::string& agent);

// True when Codex's settings text already declares an MCP server named "pindral".
bool tomlHasPindralServer(const std::string& text);

// Replaces the file at `path` atomically through a temporary file in the same folder, keeping the
// file's permission bits (0600 for a new file). No temporary file is ever left behind.
Status replaceFile(const std::string& path, const std::string& bytes);

}  // namespace pindral
