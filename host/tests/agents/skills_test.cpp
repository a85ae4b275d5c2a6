/*
 * Tests skill installation and refresh, the agent settings entries, and the building blocks they
 * share. installSkill extracts a zip bundle into a skills folder, refusing entries outside
 * pindral/ as well as symbolic links; skillCurrent compares a bundle with the copy on disk;
 * refreshSkills rewrites only installed copies that differ. registerMCP adds a server entry to an
 * agent's settings, a TOML table for "chatgpt" and a JSON member for "claude-desktop", and leaves
 * any file it cannot edit unchanged. The building-block tests cover replaceFile's write-by-rename
 * through links, raw JSON splitting, indentation and nesting limits, and runProgram's pipes and
 * exit reporting. Checks compare exact text, modes and folder listings.
 */
#include "core/agents/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/child_process.h"
#include "core/agents/raw_json.h"
#include "core/base/json_depth.h"
#include "core/base/tracked_tasks.h"
#include "tests/agents/agent_fixture.h"

namespace pindral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names are sorted so ElementsAre does not depend on directory order; the listings also reveal
// leftover temporary files.
std::vector<std::string> listFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SkillsTest : public AgentTest {};

TEST_F(SkillsTest, InstallWritesTheBundleWithItsModesAndKeepsOtherFiles) {
  fs::path folder = home_ / "skills";
  // notes.txt is not in the bundle and must survive. The 0600 SKILL.md is longer than the new one,
  // which checks that an existing file is truncated and keeps its mode.
  writeText(folder / "pindral/notes.txt", "mine");
  writeText(folder / "pindral/SKILL.md", "an older, longer copy of the guide");
  fs::permissions(folder / "pindral/SKILL.md", fs::perms(0600));
  // The explicit folder entry comes first, and "./" and "//" in the script's name must resolve to
  // pindral/scripts/pindral.py.
  std::string bundle = makeZip({{"pindral/scripts/", "", ZipItem::kFolder},
                                {"pindral/SKILL.md", kSkillMd},
                                {"pindral/./scripts//pindral.py", kScript}});
  ASSERT_TRUE(installSkill(bundle, folder.string()).ok());
  EXPECT_EQ(readText(folder / "pindral/SKILL.md"), kSkillMd);
  EXPECT_EQ(readText(folder / "pindral/scripts/pindral.py"), kScript);
  EXPECT_EQ(readText(folder / "pindral/notes.txt"), "mine");
  // New folders get 0755 and new files 0644, unlike the existing SKILL.md.
  EXPECT_EQ(permissions(folder / "pindral/scripts"), 0755u);
  EXPECT_EQ(permissions(folder / "pindral/scripts/pindral.py"), 0644u);
  EXPECT_EQ(permissions(folder / "pindral/SKILL.md"), 0600u);  // existing file: content only
  EXPECT_TRUE(skillCurrent(bundle, folder.string()));
}

TEST_F(SkillsTest, EntriesOutsidePindralAndSymbolicLinksAreRefused) {
  // The folder sits two levels below the root, so one or two "../" would land in a/b or a, which
  // the checks below look at.
  fs::path folder = root_ / "a/b/skills";
  // Each entry is refused: leaving pindral/ through "..", an absolute path, another top-level
  // folder, pindral itself as a file or a folder entry, and a symbolic link.
  const std::vector<ZipItem> bad = {
      {"../escape.txt", "x"},
      {"pindral/../../escape.txt", "x"},
      {"/tmp/escape.txt", "x"},
      {"other/file.txt", "x"},
      {"pindral", "x"},
      {"pindral/", "", ZipItem::kFolder},
      {"pindral/link", "/etc/passwd", ZipItem::kSymlink},
      {"pindral/../other/file", "x"},
  };
  for (const ZipItem& item : bad) {
    // Each bundle starts with a good SKILL.md, so the test also sees what was written before the
    // refused entry.
    std::string bundle = makeZip({{"pindral/SKILL.md", kSkillMd}, item});
    Status s = installSkill(bundle, folder.string());
    ASSERT_FALSE(s.ok()) << item.name;
    EXPECT_EQ(s.error().message(), kUnexpectedSkillFile) << item.name;
  }
  // Entries before the refused one stay written; nothing lands outside the folder.
  EXPECT_TRUE(fs::exists(folder / "pindral/SKILL.md"));
  EXPECT_FALSE(fs::exists(folder / "pindral/link"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a/escape.txt"));
  EXPECT_FALSE(fs::exists(folder / "other"));
}

TEST_F(SkillsTest, DamagedBundleAndOversizedEntry) {
  fs::path folder = home_ / "skills";
  // Installing a bundle that is not a zip archive fails, yet skillCurrent answers true for it, so
  // that bundle is never reported as out of date.
  EXPECT_FALSE(installSkill("this is not a zip archive", folder.string()).ok());
  EXPECT_TRUE(skillCurrent("this is not a zip archive", folder.string()));

  // An entry over the read limit is refused rather than installed cut short.
  std::string big = makeZip({{"pindral/SKILL.md", kSkillMd},
                             {"pindral/big.bin", std::string(kSkillEntryLimit + 1, 'x')}});
  // One byte over the limit is refused with the same message as a bad path, and nothing of the
  // entry is left on disk.
  Status s = installSkill(big, folder.string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kUnexpectedSkillFile);
  EXPECT_FALSE(fs::exists(folder / "pindral/big.bin"));
  // Exactly kSkillEntryLimit bytes installs in full, even though this bundle has no SKILL.md.
  std::string limit = makeZip({{"pindral/big.bin", std::string(kSkillEntryLimit, 'x')}});
  EXPECT_TRUE(installSkill(limit, folder.string()).ok());
  EXPECT_EQ(fs::file_size(folder / "pindral/big.bin"), kSkillEntryLimit);
}

TEST_F(SkillsTest, SkillCurrentComparesEveryFile) {
  fs::path folder = home_ / "skills";
  // The folder is still empty, so the skill is not current.
  EXPECT_FALSE(skillCurrent(bundle_, folder.string()));
  ASSERT_TRUE(installSkill(bundle_, folder.string()).ok());
  EXPECT_TRUE(skillCurrent(bundle_, folder.string()));
  // Files that are on disk but not in the bundle are ignored; an edited or a removed bundle file
  // makes the copy out of date.
  writeText(folder / "pindral/extra.md", "extra files do not matter");
  EXPECT_TRUE(skillCurrent(bundle_, folder.string()));
  writeText(folder / "pindral/scripts/pindral.py", kScript + "# edited\n");
  EXPECT_FALSE(skillCurrent(bundle_, folder.string()));
  ASSERT_TRUE(installSkill(bundle_, folder.string()).ok());
  fs::remove(folder / "pindral/scripts/pindral.py");
  EXPECT_FALSE(skillCurrent(bundle_, folder.string()));
}

TEST_F(SkillsTest, RefreshRewritesOnlyInstalledCopiesThatDiffer) {
  writeText(home_ / ".claude/skills/pindral/SKILL.md", "old guide");
  writeText(home_ / ".claude/skills/pindral/scripts/pindral.py", kScript);
  // Codex's folder holds something, but no SKILL.md: not an installed copy.
  writeText(home_ / ".agents/skills/pindral/scripts/pindral.py", "old script");
  // The desktop agents share one folder: it is refreshed once, for the first of them.
  writeText(home_ / ".config/pindral/skills/pindral/SKILL.md", "old guide");

  // Only copies with a SKILL.md count as installed, so codex's folder is left alone. claude's
  // guide differs, and the desktop folder gets its missing script; each rewritten copy is reported
  // once.
  EXPECT_THAT(refreshSkills(), ElementsAre("claude", "claude-desktop"));
  EXPECT_EQ(readText(home_ / ".claude/skills/pindral/SKILL.md"), kSkillMd);
  EXPECT_EQ(readText(home_ / ".config/pindral/skills/pindral/scripts/pindral.py"), kScript);
  EXPECT_EQ(readText(home_ / ".agents/skills/pindral/scripts/pindral.py"), "old script");
  EXPECT_FALSE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));

  // A second refresh finds every copy current and reports nothing.
  EXPECT_THAT(refreshSkills(), IsEmpty());  // everything current now
  // With the home lookup failing, and then with the bundle failing, refresh reports nothing and
  // changes nothing: the stale guide written next survives both.
  homeFails_ = true;
  writeText(home_ / ".claude/skills/pindral/SKILL.md", "old guide");
  EXPECT_THAT(refreshSkills(), IsEmpty());
  homeFails_ = false;
  bundleFails_ = true;
  EXPECT_THAT(refreshSkills(), IsEmpty());
  EXPECT_EQ(readText(home_ / ".claude/skills/pindral/SKILL.md"), "old guide");
}

TEST_F(SkillsTest, StartUpRefreshRunsOnABackgroundTask) {
  writeText(home_ / ".claude/skills/pindral/SKILL.md", "old guide");
  {
    // The TrackedTasks object exists before the refresh starts, and waitAll returns only after the
    // background refresh has rewritten the guide.
    TrackedTasks tasks;
    startSkillRefresh();
    tasks.waitAll();
  }
  EXPECT_EQ(readText(home_ / ".claude/skills/pindral/SKILL.md"), kSkillMd);
}

// --- Codex (for ChatGPT) ------------------------------------------------------------------

class CodexSettingsTest : public AgentTest {
 protected:
  fs::path config() const { return home_ / ".codex/config.toml"; }
  // The exact text registerMCP appends: a blank line, then the pindral table, which runs
  // /usr/bin/python3 on the installed script with the argument "mcp".
  std::string appended() const {
    return "\n[mcp_servers.pindral]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + scriptPath() +
           "\", \"mcp\"]\n";
  }
};

TEST_F(CodexSettingsTest, ExistingServerDeclarationsAreLeftByteForByte) {
  // Texts that already declare the server in some TOML form: a header with bare, quoted or spaced
  // keys, a subtable, dotted keys, an inline value, and CRLF lines.
  const std::string declared[] = {
      "model = \"o3\"\n\n[mcp_servers.pindral]\ncommand = \"x\"\n",
      "[mcp_servers.\"pindral\"]\ncommand = \"x\"",
      "[mcp_servers]\nother = { command = \"y\" }\n\n[profile]\npindral = { command = \"x\" }\n",
      "  [ mcp_servers . 'pindral' . env ]\nA = \"1\"\n",
      "mcp_servers.pindral.command = \"x\"\n",
      "mcp_servers.\"pindral\" = { command = \"x\" }\n",
      "[mcp_servers]\r\n\"pindral\".command = \"x\"\r\n",
  };
  for (const std::string& text : declared) {
    writeText(config(), text);
    // The 0640 mode shows that a file with a declaration is not rewritten.
    fs::permissions(config(), fs::perms(0640));
    ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok()) << text;
    EXPECT_EQ(readText(config()), text);
    EXPECT_EQ(permissions(config()), 0640u);
    // No temporary or backup file is left beside the settings file.
    EXPECT_THAT(listFolder(home_ / ".codex"), ElementsAre("config.toml"));
  }
}

TEST_F(CodexSettingsTest, OtherTextsGetTheTableAppended) {
  const std::string undeclared[] = {
      "",
      "model = \"o3\"\n",
      "model = \"o3\"",  // no final newline: one is added first
      "[mcp_servers.pindral2]\ncommand = \"x\"\n",
      "# [mcp_servers.pindral]\n",
      "[mcp_servers]\nother = 1\n",
      "pindral = 1\n[mcp_servers]\n",  // the key comes before the table
  };
  for (const std::string& text : undeclared) {
    fs::remove_all(home_ / ".codex");
    if (!text.empty()) writeText(config(), text);
    ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok()) << text;
    // A text without a final newline gets one before the appended table; the empty text gets the
    // table alone.
    std::string base = text.empty() || text.back() == '\n' ? text : text + "\n";
    EXPECT_EQ(readText(config()), base + appended()) << text;
    // Registering again finds the appended table and changes nothing.
    ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
    EXPECT_EQ(readText(config()), base + appended());
  }
}

// At the top level, mcp_servers is assigned an inline table, with a bare or a quoted and indented
// key. registerMCP then fails with kCodexServersInline and leaves the file as it was.
TEST_F(CodexSettingsTest, ServersAssignedAsAnInlineTableAreLeftUnchanged) {
  // Appending [mcp_servers.pindral] here would declare the table twice and break the file.
  for (const char* text : {
           "mcp_servers = { other = { command = \"y\" } }\n",
           "model = \"o3\"\n  \"mcp_servers\" = {}\n[profile]\nx = 1\n",
       }) {
    writeText(config(), text);
    Status s = registerMCP(home_.string(), "chatgpt");
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), kCodexServersInline);
    EXPECT_EQ(readText(config()), text);
  }
  // The same key inside another table is that table's own; the top level has no servers yet.
  const std::string nested = "[profiles.fast]\nmcp_servers = { other = {} }\n";
  writeText(config(), nested);
  // Under [profiles.fast] the key does not count, so the table is appended as usual.
  ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
  EXPECT_EQ(readText(config()), nested + appended());
}

TEST_F(CodexSettingsTest, NewFileAndFolderAreOwnerOnly) {
  // Without a .codex folder, the new file starts with the appended text, leading blank line
  // included.
  ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
  EXPECT_EQ(readText(config()), appended());
  EXPECT_EQ(permissions(config()), 0600u);
  EXPECT_EQ(permissions(home_ / ".codex"), 0700u);
}

TEST_F(CodexSettingsTest, AnUnreadableFileIsReportedAndLeftAlone) {
  // A folder at the file's path makes reading fail; the error is reported and nothing is created
  // inside the folder.
  fs::create_directories(config());  // a folder where the file should be
  Status s = registerMCP(home_.string(), "chatgpt");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_TRUE(fs::is_empty(config()));
}

TEST_F(CodexSettingsTest, OtherAgentsNeedNoEntry) {
  // For these agents the call succeeds and writes nothing into the home folder.
  EXPECT_TRUE(registerMCP(home_.string(), "claude").ok());
  EXPECT_TRUE(registerMCP(home_.string(), "codex").ok());
  EXPECT_THAT(listFolder(home_), IsEmpty());
}

// --- Claude Desktop ------------------------------------------------------------------------

class ClaudeSettingsTest : public AgentTest {
 protected:
  fs::path config() const { return home_ / ".config/Claude/claude_desktop_config.json"; }
  // The pindral server object as the writer lays it out at `depth` levels of two spaces, keys
  // sorted (args before command); with depth 2 the braces get four spaces and the members six.
  std::string entry(int depth) const {
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    return "{\n" + pad + "  \"args\": [\n" + pad + "    \"" + scriptPath() + "\",\n" + pad +
           "    \"mcp\"\n" + pad + "  ],\n" + pad + "  \"command\": \"/usr/bin/python3\"\n" + pad +
           "}";
  }
};

TEST_F(ClaudeSettingsTest, KeepsOtherServersAndSettingsSortingTheTopLevel) {
  writeText(config(), R"({
  "zoom": 1.50, "theme": {"b": 2, "a": "<&>"},
  "mcpServers": {"zeta": {"command": "z", "env": {"Y": "1", "X": "2"}}, "alpha": {"command": "a"},
                 "pindral": {"command": "old"}},
  "big": 12345678901234567890123, "esc": "\u00e9\n", "empty": {}, "list": []
})");
  fs::permissions(config(), fs::perms(0644));
  ASSERT_TRUE(registerMCP(home_.string(), "claude-desktop").ok());
  EXPECT_EQ(readText(config()),
            "{\n"
            "  \"big\": 12345678901234567890123,\n"
            "  \"empty\": {},\n"
            "  \"esc\": \"\\u00e9\\n\",\n"
            "  \"list\": [],\n"
            "  \"mcpServers\": {\n"
            "    \"alpha\": {\n      \"command\": \"a\"\n    },\n"
            "    \"pindral\": " +
                entry(2) +
                ",\n"
                "    \"zeta\": {\n      \"command\": \"z\",\n      \"env\": {\n"
                "        \"Y\": \"1\",\n        \"X\": \"2\"\n      }\n    }\n"
                "  },\n"
                "  \"theme\": {\n    \"b\": 2,\n    \"a\": \"\\u003c\\u0026\\u003e\"\n  },\n"
                "  \"zoom\": 1.50\n"
                "}\n");
  EXPECT_EQ(permissions(config()), 0644u);
  EXPECT_THAT(listFolder(config().parent_path()), ElementsAre("claude_desktop_config.json"));
}

TEST_F(ClaudeSettingsTest, EmptyMissingAndNullCountAsTheEmptyObject) {
  const std::string expected =
      "{\n  \"mcpServers\": {\n    \"pindral\": " + entry(2) + "\n  }\n}\n";
  // Empty text, whitespace, null and a null mcpServers all give a file holding only the pindral
  // entry.
  for (const char* text : {"", " \n\t", "null", "{\"mcpServers\": null}"}) {
    writeText(config(), text);
    ASSERT_TRUE(registerMCP(home_.string(), "claude-desktop").ok()) << text;
    EXPECT_EQ(readText(config()), expected) << text;
  }
  fs::remove(config());
  ASSERT_TRUE(registerMCP(home_.string(), "claude-desktop").ok());
  EXPECT_EQ(readText(config()), expected);
  // A settings file created from nothing is owner-only.
  EXPECT_EQ(permissions(config()), 0600u);
}

TEST_F(ClaudeSettingsTest, ASettingsFileThatIsNotUnderstoodIsLeftUnchanged) {
  using namespace std::string_literals;
  const std::string million(1000000, '[');
  // Each text is refused with kClaudeSettingsUnreadable and left byte for byte: a top level that
  // is not an object, a cut-short object, an mcpServers that is not an object, two values, a byte
  // order mark, a NUL after the value, and nesting past the limit at the top level or inside
  // mcpServers.
  for (const std::string& text :
       {"[]"s, "\"text\""s, "3"s, "{\"a\": 1"s, "{\"mcpServers\": []}"s, "{\"mcpServers\": \"x\"}"s,
        "{} {}"s, "\xEF\xBB\xBF{}"s, "{\"a\":1}\0{\"mcpServers\": 2}"s, "{\"a\":1}\0"s,
        "{\"deep\": " + million + std::string(million.size(), ']') + "}",
        "{\"mcpServers\": {\"x\": " + million + std::string(million.size(), ']') + "}}"}) {
    writeText(config(), text);
    Status s = registerMCP(home_.string(), "claude-desktop");
    ASSERT_FALSE(s.ok()) << text.substr(0, 40);
    EXPECT_EQ(s.error().message(), kClaudeSettingsUnreadable) << text.substr(0, 40);
    EXPECT_TRUE(readText(config()) == text) << text.substr(0, 40);
  }
  fs::remove(config());
  // A folder at the settings path gives the same message.
  fs::create_directories(config());
  Status s = registerMCP(home_.string(), "claude-desktop");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kClaudeSettingsUnreadable);
}

// --- Building blocks ---------------------------------------------------------------------

TEST_F(SkillsTest, ReplaceFileKeepsPermissionsAndLeavesNoTemporaryFile) {
  fs::path file = home_ / "settings.json";
  writeText(file, "old");
  fs::permissions(file, fs::perms(0644));
  // Replacing an existing file keeps its 0644 mode, while the new file below gets 0600.
  ASSERT_TRUE(replaceFile(file.string(), "new").ok());
  EXPECT_EQ(readText(file), "new");
  EXPECT_EQ(permissions(file), 0644u);
  ASSERT_TRUE(replaceFile((home_ / "fresh").string(), "x").ok());
  EXPECT_EQ(permissions(home_ / "fresh"), 0600u);
  // Only the two files remain, so no temporary file is left beside them.
  EXPECT_THAT(listFolder(home_), ElementsAre("fresh", "settings.json"));

  // A failed rename (a folder holds the name) leaves the folder as it was and no temporary file.
  fs::create_directories(home_ / "taken/inside");
  // A non-empty folder holds the name, so the final rename fails.
  EXPECT_FALSE(replaceFile((home_ / "taken").string(), "x").ok());
  EXPECT_THAT(listFolder(home_), ElementsAre("fresh", "settings.json", "taken"));
  // A missing parent folder is an error; it is not created.
  EXPECT_FALSE(replaceFile((home_ / "missing/file").string(), "x").ok());
}

TEST_F(SkillsTest, ReplaceFileWritesThroughASymbolicLink) {
  // Settings kept in a dotfiles folder and linked into place, through a relative link and a
  // link to a link.
  fs::path target = home_ / "dotfiles/codex.toml";
  writeText(target, "old");
  fs::permissions(target, fs::perms(0640));
  fs::create_directories(home_ / ".codex");
  // Relative targets resolve against the link's own folder, so middle.toml reaches ../dotfiles
  // from .codex.
  fs::create_symlink("../dotfiles/codex.toml", home_ / ".codex/middle.toml");
  fs::create_symlink("middle.toml", home_ / ".codex/config.toml");
  // The write follows both links to the final target: both stay links, and the target keeps 0640
  // with no temporary file beside it in dotfiles.
  ASSERT_TRUE(replaceFile((home_ / ".codex/config.toml").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(home_ / ".codex/config.toml"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".codex/middle.toml"));
  EXPECT_EQ(readText(target), "new");
  EXPECT_EQ(permissions(target), 0640u);
  EXPECT_THAT(listFolder(home_ / "dotfiles"), ElementsAre("codex.toml"));
  EXPECT_THAT(listFolder(home_ / ".codex"), ElementsAre("config.toml", "middle.toml"));

  // A dangling link gets its target created; a loop of links is an error and changes nothing.
  fs::create_symlink(home_ / "dotfiles/new.json", home_ / "dangling.json");
  // The target of a dangling link is created as a new, owner-only file.
  ASSERT_TRUE(replaceFile((home_ / "dangling.json").string(), "x").ok());
  EXPECT_EQ(readText(home_ / "dotfiles/new.json"), "x");
  EXPECT_EQ(permissions(home_ / "dotfiles/new.json"), 0600u);
  fs::create_symlink("loop-b", home_ / "loop-a");
  fs::create_symlink("loop-a", home_ / "loop-b");
  // A loop of two links fails, and loop-a is still a link afterwards.
  EXPECT_FALSE(replaceFile((home_ / "loop-a").string(), "x").ok());
  EXPECT_TRUE(fs::is_symlink(home_ / "loop-a"));
}

TEST_F(CodexSettingsTest, ASymbolicallyLinkedSettingsFileStaysALink) {
  writeText(home_ / "dotfiles/config.toml", "model = \"o3\"\n");
  fs::create_directories(home_ / ".codex");
  fs::create_symlink(home_ / "dotfiles/config.toml", config());
  ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
  EXPECT_TRUE(fs::is_symlink(config()));
  // The appended table lands in the linked-to file, after its existing line.
  EXPECT_EQ(readText(home_ / "dotfiles/config.toml"), "model = \"o3\"\n" + appended());
}

TEST(RawJsonTest, NestingIsBoundedAndDeepInputRefused) {
  // Within the bound, splitting and indenting walk values without recursion.
  std::string deep = std::string(kMaxJsonNesting - 1, '[') + std::string(kMaxJsonNesting - 1, ']');
  // The second member's string holds an escaped quote and a brace, which must end neither the
  // string nor the object.
  auto members = objectMembers("{\"a\":" + deep + ",\"b\":\"\\\"}\"}");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].raw, deep);
  EXPECT_EQ((*members)[1].raw, "\"\\\"}\"");
  std::string out;
  appendIndentedJson(out, deep, 0);
  EXPECT_EQ(out.substr(0, 5), "[\n  [");
  EXPECT_EQ(out.substr(out.size() - 5), "  ]\n]");
  // Each array except the innermost "[]" opens and closes on its own line, giving 2(n - 1)
  // newlines for n levels; with n = 3, "[\n  [\n    []\n  ]\n]" has 4. Here n = kMaxJsonNesting -
  // 1, hence 2·kMaxJsonNesting - 4.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 * static_cast<long>(kMaxJsonNesting) - 4);
  // Past it, the text is refused; brackets inside strings are not nesting.
  const std::size_t million = 1000000;
  // Nesting a million levels deep is refused, while the same brackets inside a string are
  // accepted.
  EXPECT_FALSE(
      objectMembers("{\"a\":" + std::string(million, '[') + std::string(million, ']') + "}"));
  EXPECT_TRUE(objectMembers("{\"a\":\"" + std::string(million, '[') + "\"}"));
}

TEST(RawJsonTest, ANulByteEndsNothing) {
  using namespace std::string_literals;
  // A NUL byte after a complete value makes the text invalid instead of ending it; only the
  // escaped form inside a string is accepted.
  EXPECT_FALSE(isValidJson("{\"a\":1}\0tail"s));
  EXPECT_FALSE(isValidJson("{\"a\":1}\0"s));
  EXPECT_FALSE(objectMembers("{\"a\":1}\0{\"b\":2}"s));
  EXPECT_TRUE(isValidJson("{\"a\":\"\\u0000\"}"));  // an escaped NUL is fine
}

TEST(ChildProcessTest, PassesInputAndCollectsOutputsAndStatus) {
  // runProgram takes the program's path, its argument list including argv[0], and the text for
  // standard input, and answers its standard output, its error output, and how it ended.
  auto r = runProgram("/bin/sh", {"sh", "-c", "cat; echo oops >&2; exit 3"}, "secret\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->out, "secret\n");
  EXPECT_EQ(r->err, "oops\n");

  auto killed = runProgram("/bin/sh", {"sh", "-c", "kill -TERM $$"}, "");
  // A child ended by a signal reports exited false along with the signal number.
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGTERM);

  // A program that ends without reading a large input must not take this process down.
  auto unread = runProgram("/bin/sh", {"sh", "-c", "exit 0"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->exitStatus, 0);

  // A program that cannot be started is an error, not a result with a status.
  EXPECT_FALSE(runProgram("/nonexistent/tool", {"tool"}, "").ok());
}

}  // namespace
}  // namespace pindral::testing
