#include "core/agents/agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "tests/agents/agent_fixture.h"

namespace pindral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The App under test; each test gets a fresh one along with the fixture.
class AgentLinkTest : public AgentTest {
 protected:
  App app_;
};

TEST_F(AgentLinkTest, DetectsInstalledAgentsInTableOrder) {
  // With nothing installed, an empty home gives an empty list.
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
  install("codex");
  EXPECT_THAT(app_.DetectAgents(), ElementsAre("codex"));
  install("chatgpt");
  install("claude");
  install("claude-desktop");
  // The result follows the agent table's order, not the order of the install calls.
  EXPECT_THAT(app_.DetectAgents(), ElementsAre("claude", "codex", "claude-desktop", "chatgpt"));
}

TEST_F(AgentLinkTest, DetectionNeedsAFolderAndAHome) {
  // A plain file at an agent's folder path does not count as installed.
  writeText(home_ / ".claude", "a file, not a folder");
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
  install("codex");
  // When the home lookup fails, detection answers an empty list rather than an error.
  homeFails_ = true;
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
}

TEST_F(AgentLinkTest, ConnectsOnlyInstalledAgents) {
  install("codex");
  // Only "codex" is installed. "claude" has no folder and "unknown" is not in the table; both are
  // dropped without failing the call.
  auto connected =
      app_.ConnectAgents(validToken(), {"claude", "codex", "unknown"}, "us-west-2:u1", "Personal");
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_THAT(*connected, ElementsAre("codex"));
  EXPECT_EQ(readText(home_ / ".agents/skills/pindral/SKILL.md"), kSkillMd);
  // Connecting never creates the folder of an agent that was not installed.
  EXPECT_FALSE(fs::exists(home_ / ".claude"));
  EXPECT_THAT(saved_, ElementsAre("us-west-2:u1=" + validToken()));
  // Besides saving the workspace's token, connecting removes an item under the fixed account
  // "pindral".
  EXPECT_THAT(removed_, ElementsAre("pindral"));
  // The new registry holds the workspace with its name and an empty locations object, with the
  // top-level keys sorted.
  EXPECT_EQ(readText(registryFile()),
            "{\n  \"locations\": {},\n  \"workspaces\": {\n    \"us-west-2:u1\": {\n"
            "      \"name\": \"Personal\"\n    }\n  }\n}\n");
  // The registry is owner-only and so is its folder, even though the fixture's umask is 022.
  EXPECT_EQ(permissions(registryFile()), 0600u);
  EXPECT_EQ(permissions(registryFile().parent_path()), 0700u);
}

TEST_F(AgentLinkTest, HandlesARepeatedNameTwice) {
  install("codex");
  // Duplicates are not merged: a name given twice is connected and reported twice.
  auto connected = app_.ConnectAgents(validToken(), {"codex", "codex"}, "w", "W");
  ASSERT_TRUE(connected.ok());
  EXPECT_THAT(*connected, ElementsAre("codex", "codex"));
}

TEST_F(AgentLinkTest, NoInstalledAgentStoresNothing) {
  install("codex");
  // An empty list and a list with no installed agent fail the same way, before any token is saved
  // or removed and before the registry is written.
  for (const auto& agents : {std::vector<std::string>{}, std::vector<std::string>{"claude"}}) {
    auto connected = app_.ConnectAgents(validToken(), agents, "w", "W");
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message(), "no supported agent was found on this Mac");
  }
  EXPECT_THAT(saved_, IsEmpty());
  EXPECT_THAT(removed_, IsEmpty());
  EXPECT_FALSE(fs::exists(registryFile()));
}

TEST_F(AgentLinkTest, RefusesMalformedInputBeforeTouchingAnything) {
  install("codex");
  const std::string prefix = builtInDeployment().apiTokenPrefix;
  // Each case has one bad field: a token of the wrong length, with a wrong character or a wrong
  // prefix, or a workspace that is empty, too long, or has a space, "../" or a quote. A name over
  // 200 bytes is also reported as an invalid workspace.
  struct Case {
    std::string token, workspace, name, message;
  } cases[] = {
      {"", "w", "W", "invalid API token"},
      {prefix + std::string(42, 'A'), "w", "W", "invalid API token"},
      {prefix + std::string(44, 'A'), "w", "W", "invalid API token"},
      {prefix + std::string(42, 'A') + "=", "w", "W", "invalid API token"},
      {"zz_" + std::string(43 + prefix.size() - 3, 'A'), "w", "W", "invalid API token"},
      // The token is checked first, so a bad token with a bad workspace names the token.
      {"bad", "", "W", "invalid API token"},
      {validToken(), "", "W", "invalid workspace"},
      {validToken(), std::string(201, 'a'), "W", "invalid workspace"},
      {validToken(), "w s", "W", "invalid workspace"},
      {validToken(), "../w", "W", "invalid workspace"},
      {validToken(), "w\"", "W", "invalid workspace"},
      {validToken(), "w", std::string(201, 'n'), "invalid workspace"},
  };
  // Every refusal must come before any side effect; after the loop, no token has been saved and
  // neither folder exists.
  for (const Case& c : cases) {
    auto connected = app_.ConnectAgents(c.token, {"codex"}, c.workspace, c.name);
    ASSERT_FALSE(connected.ok()) << c.token << " " << c.workspace;
    EXPECT_EQ(connected.error().message(), c.message) << c.token << " " << c.workspace;
  }
  EXPECT_THAT(saved_, IsEmpty());
  EXPECT_FALSE(fs::exists(home_ / ".agents"));
  EXPECT_FALSE(fs::exists(home_ / ".config/pindral"));

  // The limits themselves are accepted: 200 characters of identifier, 200 bytes of name.
  std::string name200 = std::string(198, 'n') + "\xC3\xA9";  // 200 bytes, 199 characters
  // Accepted: a token filled with '-', an identifier using ':', '_', '-', digits and both letter
  // cases, and a name whose limit is counted in bytes.
  auto connected =
      app_.ConnectAgents(validToken('-'), {"codex"}, "a:Z_9-" + std::string(194, 'x'), name200);
  EXPECT_TRUE(connected.ok()) << connected.error().message();
}

TEST_F(AgentLinkTest, ConnectingAgainReplacesNameAndToken) {
  install("claude");
  ASSERT_TRUE(app_.ConnectAgents(validToken('A'), {"claude"}, "w1", "Old").ok());
  ASSERT_TRUE(app_.ConnectAgents(validToken('A'), {"claude"}, "w2", "Other").ok());
  // Reconnecting w1 saves the new token and replaces the stored name, while w2 stays as it was.
  ASSERT_TRUE(app_.ConnectAgents(validToken('B'), {"claude"}, "w1", "New").ok());
  EXPECT_THAT(saved_, ElementsAre("w1=" + validToken('A'), "w2=" + validToken('A'),
                                  "w1=" + validToken('B')));
  // The registry is decoded rather than compared as text, so this check does not depend on
  // formatting.
  AgentRegistry r = decodeAgentRegistry(readText(registryFile()));
  EXPECT_EQ(r.workspaces["w1"]["name"], "New");
  EXPECT_EQ(r.workspaces["w2"]["name"], "Other");
  EXPECT_EQ(r.workspaces.size(), 2u);
}

// Each failing hook's own message becomes the call's error.
TEST_F(AgentLinkTest, FailuresEndTheCallWithTheirOwnMessage) {
  install("codex");
  bundleFails_ = true;
  auto r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the Pindral skill is missing from this build");

  bundleFails_ = false;
  // With saving failing, the skill is already installed but the registry is not written, so the
  // token is saved before the registry.
  saveFails_ = true;
  r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not save the token in the Keychain");
  EXPECT_FALSE(fs::exists(registryFile()));
  // What was done before the failure stays done.
  EXPECT_TRUE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));

  saveFails_ = false;
  // Connecting reports a failed home lookup with the hook's message, whereas detection only
  // answered an empty list.
  homeFails_ = true;
  r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no home here");
}

TEST_F(AgentLinkTest, AFailingInstallStopsAtThatAgent) {
  install("claude");
  install("codex");
  // The bundle's second entry lies outside pindral/, so extracting fails after SKILL.md has been
  // written.
  bundle_ = makeZip({{"pindral/SKILL.md", kSkillMd}, {"../escape.txt", "x"}});
  // Agents are handled in the order given: codex gets its SKILL.md, then the failure stops the
  // call before claude's folder is touched and before any token is saved.
  auto r = app_.ConnectAgents(validToken(), {"codex", "claude"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected file in the skill bundle");
  EXPECT_TRUE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills"));
  EXPECT_FALSE(fs::exists(home_ / ".agents/escape.txt"));
  EXPECT_THAT(saved_, IsEmpty());
}

TEST_F(AgentLinkTest, DisconnectRemovesTheWorkspaceAndItsFolderChoices) {
  // Besides the three known members, the registry holds an unknown "extra" member and a pages
  // value with a decimal, an array and a string that needs escaping.
  writeText(registryFile(),
            R"({"workspaces": {"w1": {"name": "One"}, "w2": {"name": "Two"}},
                "locations": {"/a": "w1", "/b": "w2", "/c": "w1"},
                "pages": {"z": 1.50, "a": [true, null, "x<y"]}, "extra": 1})");
  // Disconnecting w1 removes its token under account "w1", its workspace entry, and every location
  // that points to it ("/a" and "/c").
  ASSERT_TRUE(app_.DisconnectAgents("w1").ok());
  EXPECT_THAT(removed_, ElementsAre("w1"));
  EXPECT_EQ(readText(registryFile()),
            "{\n  \"locations\": {\n    \"/b\": \"w2\"\n  },\n  \"pages\": {\n    \"z\": 1.50,\n"
            "    \"a\": [\n      true,\n      null,\n      \"x\\u003cy\"\n    ]\n  },\n"
            "  \"workspaces\": {\n    \"w2\": {\n      \"name\": \"Two\"\n    }\n  }\n}\n");

  // A workspace that was never stored disconnects too (the remover finds no item).
  ASSERT_TRUE(app_.DisconnectAgents("never").ok());
}

TEST_F(AgentLinkTest, DisconnectStopsWhenTheTokenCannotBeRemoved) {
  writeText(registryFile(), R"({"workspaces": {"w1": {"name": "One"}}})");
  std::string before = readText(registryFile());
  removeFails_ = true;
  // When the token cannot be removed, the registry is left byte for byte, so the workspace stays
  // listed while its token still exists.
  Status s = app_.DisconnectAgents("w1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "could not remove the token from the Keychain");
  EXPECT_EQ(readText(registryFile()), before);
  // A malformed identifier is refused with the same message that ConnectAgents gives.
  Status bad = app_.DisconnectAgents("w 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid workspace");
}

TEST_F(AgentLinkTest, ABrokenRegistryIsReplacedByTheNewState) {
  install("codex");
  // The file ends before its closing braces and does not parse. Connecting then writes a registry
  // that holds only the new workspace; the "old" entry is lost.
  writeText(registryFile(), "{\"workspaces\": {\"old\": {\"name\": \"Old\"}");  // cut short
  fs::permissions(registryFile(), fs::perms(0644));
  ASSERT_TRUE(app_.ConnectAgents(validToken(), {"codex"}, "w", "<b>&</b>").ok());
  EXPECT_EQ(readText(registryFile()),
            "{\n  \"locations\": {},\n  \"workspaces\": {\n    \"w\": {\n      \"name\": "
            "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n    }\n  }\n}\n");
  // The registry is the app's own file: it is owner-only however it was before.
  EXPECT_EQ(permissions(registryFile()), 0600u);
}

TEST_F(AgentLinkTest, ADeeplyNestedRegistryIsLeftUnchanged) {
  install("codex");
  // A million nested arrays exceed the registry's nesting limit. Unlike the cut-short file above,
  // such a file is refused with kRegistryTooDeep and not replaced, by both connect and disconnect.
  const std::size_t depth = 1000000;
  const std::string text = "{\"pages\": " + std::string(depth, '[') + std::string(depth, ']') +
                           ", \"workspaces\": {\"old\": {\"name\": \"Old\"}}}\n";
  writeText(registryFile(), text);
  auto connected = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(), kRegistryTooDeep);
  // EXPECT_TRUE with == keeps gtest from printing million-character strings on failure.
  EXPECT_TRUE(readText(registryFile()) == text);
  Status s = app_.DisconnectAgents("old");
  EXPECT_EQ(s.error().message(), kRegistryTooDeep);
  EXPECT_TRUE(readText(registryFile()) == text);
}

TEST_F(AgentLinkTest, TheAppsOwnFoldersAreOwnerOnly) {
  // Connecting Claude Desktop installs the skill into the app's own folder first, before any
  // registry exists; an umask of 022 would otherwise leave it 0755.
  install("claude-desktop");
  ASSERT_TRUE(app_.ConnectAgents(validToken(), {"claude-desktop"}, "w", "W").ok());
  for (const char* folder :
       {".config/pindral", ".config/pindral/skills", ".config/pindral/skills/pindral",
        ".config/pindral/skills/pindral/scripts"}) {
    // Every folder under the app's own config folder is 0700, while the skill's files stay 0644.
    EXPECT_EQ(permissions(home_ / folder), 0700u) << folder;
  }
  EXPECT_EQ(permissions(home_ / ".config/pindral/skills/pindral/SKILL.md"), 0644u);

  // A folder that an earlier version left open is closed again by the next write.
  fs::permissions(home_ / ".config/pindral", fs::perms(0755));
  // Both a disconnect and a connect rewrite the registry and set its folder back to 0700.
  ASSERT_TRUE(app_.DisconnectAgents("w").ok());
  EXPECT_EQ(permissions(home_ / ".config/pindral"), 0700u);
  fs::permissions(home_ / ".config/pindral", fs::perms(0755));
  ASSERT_TRUE(app_.ConnectAgents(validToken(), {"claude-desktop"}, "w", "W").ok());
  EXPECT_EQ(permissions(home_ / ".config/pindral"), 0700u);
}

// Runs `body` in a child process with a mount namespace of its own, so that it may mount a
// file system that nobody else sees. Answers the child's exit status, or -1 when namespaces are
// not available here (not root, or not allowed).
int inPrivateMounts(const std::function<int()>& body) {
  // The child unshares its mount namespace and makes every mount private, so the tmpfs mounted by
  // the body does not propagate outside it.
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(200);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 201; only a normal exit passes its status through.
  if (!WIFEXITED(status)) return 201;
  // Status 200 means setup failed and becomes -1, so a body must not return 200 itself.
  return WEXITSTATUS(status) == 200 ? -1 : WEXITSTATUS(status);
}

TEST_F(AgentLinkTest, AFullDiskLeavesTheOldRegistryByteForByte) {
  install("codex");
  // Just under one page, so that the new registry (one more workspace) needs a second one: a
  // rewrite in place would free the one page, then run out of room halfway.
  const std::string shell =
      "{\n  \"locations\": {},\n  \"workspaces\": {\n    \"first\": {\n"
      "      \"name\": \"\"\n    }\n  }\n}\n";
  // The one workspace's name is padded with 'n' until the whole text is exactly 4000 bytes.
  const std::string before = shell.substr(0, shell.find("\"\"") + 1) +
                             std::string(4000 - shell.size(), 'n') +
                             shell.substr(shell.find("\"\"") + 1);
  ASSERT_EQ(before.size(), 4000u);
  const fs::path home = home_;
  int status = inPrivateMounts([&]() -> int {
    // The home folder's registry folder moves onto a small tmpfs holding the registry, which is
    // then filled to the last byte.
    const fs::path folder = home / ".config/pindral";
    fs::create_directories(folder);
    // A 64 KiB tmpfs over the registry folder, seen only by this child; a failed mount makes the
    // body return 10.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 10;
    { std::ofstream(folder / "agents.json", std::ios::binary) << before; }
    {
      // The filler grows in 4096-byte blocks until a write or flush fails, that is, until the
      // tmpfs is full.
      std::ofstream filler(folder / "filler", std::ios::binary);
      std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    // One more file then takes up whatever room the filler's failing write left.
    std::ofstream(folder / "last", std::ios::binary) << std::string(4096, 'x');
    App app;
    auto connected =
        app.ConnectAgents(validToken(), {"codex"}, "us-west-2:second", std::string(150, 'n'));
    if (connected.ok()) return 11;
    // The old registry must be intact, and the loop below checks that no temporary file starting
    // with ".pindral-" was left.
    if (readText(folder / "agents.json") != before) return 12;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(".pindral-", 0) == 0) return 13;
    }
    return 0;
  });
  // Where namespaces are not allowed, the test is skipped rather than failed.
  if (status == -1) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(status, 0) << "10: mount, 11: the write succeeded, 12: registry changed, "
                          "13: temporary file left";
}

TEST_F(AgentLinkTest, IllTypedRegistryEntriesAreSkippedOthersKept) {
  AgentRegistry r = decodeAgentRegistry(
      R"({"workspaces": {"a": {"name": "A", "n": 3}, "b": 7}, "locations": {"/x": "a", "/y": 1},
          "pages": null})");
  // "b" is dropped because its value is not an object, and "/y" because its value is not a string;
  // inside "a" only "name" is kept, since its value is a string.
  EXPECT_EQ(r.workspaces.size(), 1u);
  EXPECT_EQ(r.workspaces["a"].size(), 1u);
  EXPECT_EQ(r.locations.size(), 1u);
  // pagesRaw keeps the raw JSON text of pages, even when that text is null.
  ASSERT_TRUE(r.pagesRaw.has_value());
  EXPECT_EQ(*r.pagesRaw, "null");
  // A top-level value that is not an object decodes as an empty registry.
  EXPECT_TRUE(decodeAgentRegistry("[1]").workspaces.empty());
}

TEST_F(AgentLinkTest, BindingsTakeThePagesArgumentOrder) {
  install("codex");
  Bindings b;
  registerAllBindings(b, app_);
  // Bindings take a JSON array of positional arguments; for ConnectAgents these are token, agent
  // list, workspace and name.
  Result<Json> detected = b.call("DetectAgents", Json::array(), Caller{});
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(*detected, Json::array({"codex"}));
  Result<Json> connected = b.call(
      "ConnectAgents", Json::array({validToken(), Json::array({"codex"}), "w", "Name"}), Caller{});
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ(*connected, Json::array({"codex"}));
  // An error from a binding carries App's own message.
  Result<Json> refused = b.call("DisconnectAgents", Json::array({"bad id"}), Caller{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid workspace");
  EXPECT_TRUE(b.call("DisconnectAgents", Json::array({"w"}), Caller{}).ok());
}

}  // namespace
}  // namespace pindral::testing
