// Skill installation and the agents' settings files. Everything here runs on background tasks
// (binding calls and the start-up refresh) and touches only the skills folders, Codex's
// config.toml and Claude Desktop's settings file.
#include "core/agents/skills.h"

#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/agents/agents.h"
#include "core/agents/files.h"
#include "core/agents/raw_json.h"
#include "core/base/task.h"

namespace pindral {
namespace {

// --- The bundle as a zip archive. ----------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Opens the bundle's bytes without copying them; `bundle` must outlive the archive.
Result<ZipArchive> openBundle(const std::string& bundle) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bundle.data(), bundle.size(), 0, &error);
  if (source == nullptr) {
    Error e(std::string("skill bundle: ") + zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    Error e(std::string("skill bundle: ") + zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

// Reads one entry, up to the limit. An entry longer than the limit is refused as a whole rather
// than cut, so a truncated file is never installed.
Result<std::string> readEntry(zip_t* archive, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return Error(std::string("skill bundle: ") + zip_strerror(archive));
  std::string bytes;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) return Error(std::string("skill bundle: ") + zip_file_strerror(file.get()));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kSkillEntryLimit) return Error(kUnexpectedSkillFile);
  }
  return bytes;
}

// Lexical cleaning of an entry name: "." parts removed, ".." parts resolved, repeated "/"
// collapsed. A rooted name stays rooted; ".." that climbs above a relative start is kept.
std::string cleanName(const std::string& name) {
  bool rooted = !name.empty() && name[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

struct EntryInfo {
  std::string name;  // cleaned
  bool acceptable = false;
  bool folder = false;
};

EntryInfo describeEntry(zip_t* archive, zip_uint64_t index) {
  EntryInfo info;
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return info;
  std::string original(raw);
  info.name = cleanName(original);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  bool symlink = false;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = static_cast<mode_t>(attributes >> 16);
    symlink = S_ISLNK(mode);
    info.folder = S_ISDIR(mode);
  }
  info.folder = info.folder || (!original.empty() && original.back() == '/');
  // "pindral/" followed by at least one character: the cleaned name then cannot climb out.
  info.acceptable = !symlink && info.name.size() > 8 && info.name.compare(0, 8, "pindral/") == 0;
  return info;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status writeSkillFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path);
  Status written = writeAll(fd, bytes, path);
  if (::close(fd) != 0 && written.ok()) return errnoError("close", path);
  return written;
}

// --- Codex's settings. ---------------------------------------------------------------------

// "pindral", bare or in single or double quotes.
constexpr const char* kName = R"((?:pindral|"pindral"|'pindral'))";

const RE2& tableHeaderPattern() {
  static const RE2 re(std::string(R"((?m)^[ \t]*\[[ \t]*mcp_servers[ \t]*\.[ \t]*)") + kName +
                      R"([ \t]*[.\]])");
  return re;
}
const RE2& dottedKeyPattern() {
  static const RE2 re(std::string(R"((?m)^[ \t]*mcp_servers[ \t]*\.[ \t]*)") + kName +
                      R"([ \t]*[.=])");
  return re;
}
const RE2& serversTablePattern() {
  static const RE2 re(std::string(R"((?ms)^[ \t]*\[[ \t]*mcp_servers[ \t]*\][ \t\r]*$.*^[ \t]*)") +
                      kName + R"([ \t]*[.=])");
  return re;
}

// The top level of the file (the text before the first table header) assigning mcp_servers
// directly, as an inline table: a [mcp_servers.pindral] table appended after it would declare
// the same table twice, and Codex would refuse the whole file.
bool tomlAssignsServersInline(const std::string& text) {
  static const RE2 header(R"((?m)^([ \t]*\[))");
  static const RE2 assignment(R"((?m)^[ \t]*(?:mcp_servers|"mcp_servers"|'mcp_servers')[ \t]*=)");
  re2::StringPiece top(text);
  re2::StringPiece found;
  if (RE2::PartialMatch(text, header, &found)) {
    top = re2::StringPiece(text.data(), static_cast<std::size_t>(found.data() - text.data()));
  }
  return RE2::PartialMatch(top, assignment);
}

Status registerChatGPT(const std::string& home) {
  std::string folder = joinPath(home, ".codex");
  std::string path = joinPath(folder, "config.toml");
  FileRead read = readWholeFile(path);
  if (read.state == FileRead::State::kFailed) return read.error;
  std::string text = std::move(read.bytes);
  if (tomlHasPindralServer(text)) return okStatus();
  if (tomlAssignsServersInline(text)) return Error(kCodexServersInline);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += "\n[mcp_servers.pindral]\n";
  text += std::string("command = \"") + kMcpCommand + "\"\n";
  text += "args = [" +
          nlohmann::json(skillScriptPath(home))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          ", \"mcp\"]\n";
  Status made = makeFolders(folder, 0700);
  if (!made.ok()) return made;
  return replaceFile(path, text);
}

// --- Claude Desktop's settings. ------------------------------------------------------------

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool isJsonNull(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return start != std::string::npos && text.compare(start, end - start + 1, "null") == 0;
}

// The members of an object's text by key, sorted, the last of a repeated key winning; nothing
// when the text is not an object (null counts as an empty object).
std::optional<std::map<std::string, std::string>> sortedMembers(const std::string& text) {
  std::map<std::string, std::string> out;
  if (isJsonNull(text)) return out;
  auto members = objectMembers(text);
  if (!members) return std::nullopt;
  for (RawMember& m : *members) out[m.key] = std::move(m.raw);
  return out;
}

std::string compactObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    out += raw;
  }
  out.push_back('}');
  return out;
}

Status registerClaudeDesktop(const std::string& home) {
  std::string path =
      joinPath(currentAgentSystem().configFolder(home), "Claude/claude_desktop_config.json");
  FileRead read = readWholeFile(path);
  if (read.state == FileRead::State::kFailed) return Error(kClaudeSettingsUnreadable);
  std::map<std::string, std::string> top;
  if (read.state == FileRead::State::kRead && !isBlank(read.bytes)) {
    auto members = sortedMembers(read.bytes);
    if (!members) return Error(kClaudeSettingsUnreadable);
    top = std::move(*members);
  }
  std::map<std::string, std::string> servers;
  if (auto it = top.find("mcpServers"); it != top.end()) {
    auto members = sortedMembers(it->second);
    if (!members) return Error(kClaudeSettingsUnreadable);
    servers = std::move(*members);
  }
  std::string entry = "{\"args\":[";
  appendJsonString(entry, skillScriptPath(home));
  entry += ",\"mcp\"],\"command\":";
  appendJsonString(entry, kMcpCommand);
  entry += "}";
  servers["pindral"] = entry;
  top["mcpServers"] = compactObject(servers);

  std::string out;
  appendIndentedJson(out, compactObject(top), 0);
  out.push_back('\n');
  return replaceFile(path, out);
}

}  // namespace

std::string ownFolder(const std::string& home) { return joinPath(home, ".config/pindral"); }

Result<mode_t> prepareSkillsFolder(const std::string& home, const std::string& skillsFolder) {
  constexpr std::string_view kOwn = ".config/pindral/";
  if (skillsFolder.compare(0, kOwn.size(), kOwn) != 0) return static_cast<mode_t>(0755);
  Status own = makeOwnFolder(ownFolder(home));
  if (!own.ok()) return own.error();
  return static_cast<mode_t>(0700);
}

Status installSkill(const std::string& bundle, const std::string& folder, mode_t folderMode) {
  Result<ZipArchive> archive = openBundle(bundle);
  if (!archive.ok()) return archive.error();
  zip_t* za = archive->get();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    EntryInfo entry = describeEntry(za, index);
    if (!entry.acceptable) return Error(kUnexpectedSkillFile);
    if (entry.folder) continue;
    std::string target = joinPath(folder, entry.name);
    Status made = makeFolders(target.substr(0, target.find_last_of('/')), folderMode);
    if (!made.ok()) return made;
    Result<std::string> bytes = readEntry(za, index);
    if (!bytes.ok()) return bytes.error();
    Status written = writeSkillFile(target, *bytes);
    if (!written.ok()) return written;
  }
  return okStatus();
}

bool skillCurrent(const std::string& bundle, const std::string& folder) {
  Result<ZipArchive> archive = openBundle(bundle);
  if (!archive.ok()) return true;
  zip_t* za = archive->get();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    EntryInfo entry = describeEntry(za, index);
    if (entry.folder) continue;
    // A name that would be refused cannot be compared; installing reports it.
    if (!entry.acceptable) return false;
    Result<std::string> bytes = readEntry(za, index);
    if (!bytes.ok()) return true;
    FileRead installed = readWholeFile(joinPath(folder, entry.name));
    if (installed.state != FileRead::State::kRead || installed.bytes != *bytes) return false;
  }
  return true;
}

std::vector<std::string> refreshSkills() {
  AgentSystem system = currentAgentSystem();
  Result<std::string> home = system.homeDirectory();
  if (!home.ok()) return {};
  Result<std::string> bundle = system.loadSkillBundle();
  if (!bundle.ok()) return {};
  std::vector<std::string> refreshed;
  for (const AgentInfo& agent : agentTable()) {
    std::string folder = joinPath(*home, agent.skillsFolder);
    if (!pathExists(joinPath(folder, "pindral/SKILL.md"))) continue;
    if (skillCurrent(*bundle, folder)) continue;
    Result<mode_t> mode = prepareSkillsFolder(*home, agent.skillsFolder);
    if (mode.ok() && installSkill(*bundle, folder, *mode).ok()) refreshed.push_back(agent.name);
  }
  return refreshed;
}

void startSkillRefresh() {
  startTask([] { (void)refreshSkills(); });
}

std::string skillScriptPath(const std::string& home) {
  return joinPath(home, ".config/pindral/skills/pindral/scripts/pindral.py");
}

bool tomlHasPindralServer(const std::string& text) {
  return RE2::PartialMatch(text, tableHeaderPattern()) ||
         RE2::PartialMatch(text, dottedKeyPattern()) ||
         RE2::PartialMatch(text, serversTablePattern());
}

Status registerMCP(const std::string& home, const std::string& agent) {
  if (agent == "chatgpt") return registerChatGPT(home);
  if (agent == "claude-desktop") return registerClaudeDesktop(home);
  return okStatus();
}

Status replaceFile(const std::string& path, const std::string& bytes) {
  // A settings file kept as a symbolic link (a dotfiles folder, say) is replaced where it really
  // lives, so the link stays a link and its target gets the new content.
  Result<std::string> target = followLinks(path);
  if (!target.ok()) return target.error();
  mode_t perm = 0600;
  struct stat st;
  if (::stat(target->c_str(), &st) == 0) perm = st.st_mode & 0777;
  return writeFileAtomically(*target, bytes, perm);
}

}  // namespace pindral
