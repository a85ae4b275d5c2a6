#include "core/agents/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/child_process.h"
#include "core/agents/raw_json.h"
#include "core/base/tracked_tasks.h"
#include "tests/agents/agent_fixture.h"

namespace pindral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> listFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SkillsTest : public AgentTest {};

TEST_F(SkillsTest, InstallWritesTheBundleWithItsModesAndKeepsOtherFiles) {
  fs::path folder = home_ / "skills";
  writeText(folder / "pindral/notes.txt", "mine");
  writeText(folder / "pindral/SKILL.md", "an older, longer copy of the guide");
  fs::permissions(folder / "pindral/SKILL.md", fs::perms(0600));
  std::string bundle = makeZip({{"pindral/scripts/", "", ZipItem::kFolder},
                                {"pindral/SKILL.md", kSkillMd},
                                {"pindral/./scripts//pindral.py", kScript}});
  ASSERT_TRUE(installSkill(bundle, folder.string()).ok());
  EXPECT_EQ(readText(folder / "pindral/SKILL.md"), kSkillMd);
  EXPECT_EQ(readText(folder / "pindral/scripts/pindral.py"), kScript);
  EXPECT_EQ(readText(folder / "pindral/notes.txt"), "mine");
  EXPECT_EQ(permissions(folder / "pindral/scripts"), 0755u);
  EXPECT_EQ(permissions(folder / "pindral/scripts/pindral.py"), 0644u);
  EXPECT_EQ(permissions(folder / "pindral/SKILL.md"), 0600u);  // existing file: content only
  EXPECT_TRUE(skillCurrent(bundle, folder.string()));
}

TEST_F(SkillsTest, EntriesOutsidePindralAndSymbolicLinksAreRefused) {
  fs::path folder = root_ / "a/b/skills";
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
  EXPECT_FALSE(installSkill("this is not a zip archive", folder.string()).ok());
  EXPECT_TRUE(skillCurrent("this is not a zip archive", folder.string()));

  // An entry over the read limit is refused rather than installed cut short.
  std::string big = makeZip({{"pindral/SKILL.md", kSkillMd},
                             {"pindral/big.bin", std::string(kSkillEntryLimit + 1, 'x')}});
  Status s = installSkill(big, folder.string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kUnexpectedSkillFile);
  EXPECT_FALSE(fs::exists(folder / "pindral/big.bin"));
  std::string limit = makeZip({{"pindral/big.bin", std::string(kSkillEntryLimit, 'x')}});
  EXPECT_TRUE(installSkill(limit, folder.string()).ok());
  EXPECT_EQ(fs::file_size(folder / "pindral/big.bin"), kSkillEntryLimit);
}

TEST_F(SkillsTest, SkillCurrentComparesEveryFile) {
  fs::path folder = home_ / "skills";
  EXPECT_FALSE(skillCurrent(bundle_, folder.string()));
  ASSERT_TRUE(installSkill(bundle_, folder.string()).ok());
  EXPECT_TRUE(skillCurrent(bundle_, folder.string()));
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

  EXPECT_THAT(refreshSkills(), ElementsAre("claude", "claude-desktop"));
  EXPECT_EQ(readText(home_ / ".claude/skills/pindral/SKILL.md"), kSkillMd);
  EXPECT_EQ(readText(home_ / ".config/pindral/skills/pindral/scripts/pindral.py"), kScript);
  EXPECT_EQ(readText(home_ / ".agents/skills/pindral/scripts/pindral.py"), "old script");
  EXPECT_FALSE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));

  EXPECT_THAT(refreshSkills(), IsEmpty());  // everything current now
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
  std::string appended() const {
    return "\n[mcp_servers.pindral]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + scriptPath() +
           "\", \"mcp\"]\n";
  }
};

TEST_F(CodexSettingsTest, ExistingServerDeclarationsAreLeftByteForByte) {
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
    fs::permissions(config(), fs::perms(0640));
    ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok()) << text;
    EXPECT_EQ(readText(config()), text);
    EXPECT_EQ(permissions(config()), 0640u);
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
    std::string base = text.empty() || text.back() == '\n' ? text : text + "\n";
    EXPECT_EQ(readText(config()), base + appended()) << text;
    // Registering again finds the appended table and changes nothing.
    ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
    EXPECT_EQ(readText(config()), base + appended());
  }
}

TEST_F(CodexSettingsTest, NewFileAndFolderAreOwnerOnly) {
  ASSERT_TRUE(registerMCP(home_.string(), "chatgpt").ok());
  EXPECT_EQ(readText(config()), appended());
  EXPECT_EQ(permissions(config()), 0600u);
  EXPECT_EQ(permissions(home_ / ".codex"), 0700u);
}

TEST_F(CodexSettingsTest, AnUnreadableFileIsReportedAndLeftAlone) {
  fs::create_directories(config());  // a folder where the file should be
  Status s = registerMCP(home_.string(), "chatgpt");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_TRUE(fs::is_empty(config()));
}

TEST_F(CodexSettingsTest, OtherAgentsNeedNoEntry) {
  EXPECT_TRUE(registerMCP(home_.string(), "claude").ok());
  EXPECT_TRUE(registerMCP(home_.string(), "codex").ok());
  EXPECT_THAT(listFolder(home_), IsEmpty());
}

// --- Claude Desktop ------------------------------------------------------------------------

class ClaudeSettingsTest : public AgentTest {
 protected:
  fs::path config() const { return home_ / ".config/Claude/claude_desktop_config.json"; }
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
  for (const char* text : {"", " \n\t", "null", "{\"mcpServers\": null}"}) {
    writeText(config(), text);
    ASSERT_TRUE(registerMCP(home_.string(), "claude-desktop").ok()) << text;
    EXPECT_EQ(readText(config()), expected) << text;
  }
  fs::remove(config());
  ASSERT_TRUE(registerMCP(home_.string(), "claude-desktop").ok());
  EXPECT_EQ(readText(config()), expected);
  EXPECT_EQ(permissions(config()), 0600u);
}

TEST_F(ClaudeSettingsTest, ASettingsFileThatIsNotUnderstoodIsLeftUnchanged) {
  for (const char* text : {"[]", "\"text\"", "3", "{\"a\": 1", "{\"mcpServers\": []}",
                           "{\"mcpServers\": \"x\"}", "{} {}", "\xEF\xBB\xBF{}"}) {
    writeText(config(), text);
    Status s = registerMCP(home_.string(), "claude-desktop");
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), kClaudeSettingsUnreadable) << text;
    EXPECT_EQ(readText(config()), text);
  }
  fs::remove(config());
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
  ASSERT_TRUE(replaceFile(file.string(), "new").ok());
  EXPECT_EQ(readText(file), "new");
  EXPECT_EQ(permissions(file), 0644u);
  ASSERT_TRUE(replaceFile((home_ / "fresh").string(), "x").ok());
  EXPECT_EQ(permissions(home_ / "fresh"), 0600u);
  EXPECT_THAT(listFolder(home_), ElementsAre("fresh", "settings.json"));

  // A failed rename (a folder holds the name) leaves the folder as it was and no temporary file.
  fs::create_directories(home_ / "taken/inside");
  EXPECT_FALSE(replaceFile((home_ / "taken").string(), "x").ok());
  EXPECT_THAT(listFolder(home_), ElementsAre("fresh", "settings.json", "taken"));
  EXPECT_FALSE(replaceFile((home_ / "missing/file").string(), "x").ok());
}

TEST(RawJsonTest, DeepNestingDoesNotExhaustTheStack) {
  // Splitting walks values without recursion, whatever their depth.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto members = objectMembers("{\"a\":" + deep + ",\"b\":\"\\\"}\"}");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].raw, deep);
  EXPECT_EQ((*members)[1].raw, "\"\\\"}\"");
  // Indented output grows with the square of the depth, so a moderate depth shows the shape.
  std::string out;
  appendIndentedJson(out, std::string(1000, '[') + std::string(1000, ']'), 0);
  EXPECT_EQ(out.substr(0, 5), "[\n  [");
  EXPECT_EQ(out.substr(out.size() - 5), "  ]\n]");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1998);
}

TEST(ChildProcessTest, PassesInputAndCollectsOutputsAndStatus) {
  auto r = runProgram("/bin/sh", {"sh", "-c", "cat; echo oops >&2; exit 3"}, "secret\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->out, "secret\n");
  EXPECT_EQ(r->err, "oops\n");

  auto killed = runProgram("/bin/sh", {"sh", "-c", "kill -TERM $$"}, "");
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGTERM);

  // A program that ends without reading a large input must not take this process down.
  auto unread = runProgram("/bin/sh", {"sh", "-c", "exit 0"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->exitStatus, 0);

  EXPECT_FALSE(runProgram("/nonexistent/tool", {"tool"}, "").ok());
}

}  // namespace
}  // namespace pindral::testing
