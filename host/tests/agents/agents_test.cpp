#include "core/agents/agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "tests/agents/agent_fixture.h"

namespace pindral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AgentLinkTest : public AgentTest {
 protected:
  App app_;
};

TEST_F(AgentLinkTest, DetectsInstalledAgentsInTableOrder) {
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
  install("codex");
  EXPECT_THAT(app_.DetectAgents(), ElementsAre("codex"));
  install("chatgpt");
  install("claude");
  install("claude-desktop");
  EXPECT_THAT(app_.DetectAgents(), ElementsAre("claude", "codex", "claude-desktop", "chatgpt"));
}

TEST_F(AgentLinkTest, DetectionNeedsAFolderAndAHome) {
  writeText(home_ / ".claude", "a file, not a folder");
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
  install("codex");
  homeFails_ = true;
  EXPECT_THAT(app_.DetectAgents(), IsEmpty());
}

TEST_F(AgentLinkTest, ConnectsOnlyInstalledAgents) {
  install("codex");
  auto connected =
      app_.ConnectAgents(validToken(), {"claude", "codex", "unknown"}, "us-west-2:u1", "Personal");
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_THAT(*connected, ElementsAre("codex"));
  EXPECT_EQ(readText(home_ / ".agents/skills/pindral/SKILL.md"), kSkillMd);
  EXPECT_FALSE(fs::exists(home_ / ".claude"));
  EXPECT_THAT(saved_, ElementsAre("us-west-2:u1=" + validToken()));
  EXPECT_THAT(removed_, ElementsAre("pindral"));
  EXPECT_EQ(readText(registryFile()),
            "{\n  \"locations\": {},\n  \"workspaces\": {\n    \"us-west-2:u1\": {\n"
            "      \"name\": \"Personal\"\n    }\n  }\n}\n");
  EXPECT_EQ(permissions(registryFile()), 0600u);
  EXPECT_EQ(permissions(registryFile().parent_path()), 0700u);
}

TEST_F(AgentLinkTest, HandlesARepeatedNameTwice) {
  install("codex");
  auto connected = app_.ConnectAgents(validToken(), {"codex", "codex"}, "w", "W");
  ASSERT_TRUE(connected.ok());
  EXPECT_THAT(*connected, ElementsAre("codex", "codex"));
}

TEST_F(AgentLinkTest, NoInstalledAgentStoresNothing) {
  install("codex");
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
  auto connected =
      app_.ConnectAgents(validToken('-'), {"codex"}, "a:Z_9-" + std::string(194, 'x'), name200);
  EXPECT_TRUE(connected.ok()) << connected.error().message();
}

TEST_F(AgentLinkTest, ConnectingAgainReplacesNameAndToken) {
  install("claude");
  ASSERT_TRUE(app_.ConnectAgents(validToken('A'), {"claude"}, "w1", "Old").ok());
  ASSERT_TRUE(app_.ConnectAgents(validToken('A'), {"claude"}, "w2", "Other").ok());
  ASSERT_TRUE(app_.ConnectAgents(validToken('B'), {"claude"}, "w1", "New").ok());
  EXPECT_THAT(saved_, ElementsAre("w1=" + validToken('A'), "w2=" + validToken('A'),
                                  "w1=" + validToken('B')));
  AgentRegistry r = decodeAgentRegistry(readText(registryFile()));
  EXPECT_EQ(r.workspaces["w1"]["name"], "New");
  EXPECT_EQ(r.workspaces["w2"]["name"], "Other");
  EXPECT_EQ(r.workspaces.size(), 2u);
}

TEST_F(AgentLinkTest, FailuresEndTheCallWithTheirOwnMessage) {
  install("codex");
  bundleFails_ = true;
  auto r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the Pindral skill is missing from this build");

  bundleFails_ = false;
  saveFails_ = true;
  r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not save the token in the Keychain");
  EXPECT_FALSE(fs::exists(registryFile()));
  // What was done before the failure stays done.
  EXPECT_TRUE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));

  saveFails_ = false;
  homeFails_ = true;
  r = app_.ConnectAgents(validToken(), {"codex"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no home here");
}

TEST_F(AgentLinkTest, AFailingInstallStopsAtThatAgent) {
  install("claude");
  install("codex");
  bundle_ = makeZip({{"pindral/SKILL.md", kSkillMd}, {"../escape.txt", "x"}});
  auto r = app_.ConnectAgents(validToken(), {"codex", "claude"}, "w", "W");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected file in the skill bundle");
  EXPECT_TRUE(fs::exists(home_ / ".agents/skills/pindral/SKILL.md"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills"));
  EXPECT_FALSE(fs::exists(home_ / ".agents/escape.txt"));
  EXPECT_THAT(saved_, IsEmpty());
}

TEST_F(AgentLinkTest, DisconnectRemovesTheWorkspaceAndItsFolderChoices) {
  writeText(registryFile(),
            R"({"workspaces": {"w1": {"name": "One"}, "w2": {"name": "Two"}},
                "locations": {"/a": "w1", "/b": "w2", "/c": "w1"},
                "pages": {"z": 1.50, "a": [true, null, "x<y"]}, "extra": 1})");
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
  Status s = app_.DisconnectAgents("w1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "could not remove the token from the Keychain");
  EXPECT_EQ(readText(registryFile()), before);
  Status bad = app_.DisconnectAgents("w 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid workspace");
}

TEST_F(AgentLinkTest, ABrokenRegistryIsReplacedByTheNewState) {
  install("codex");
  writeText(registryFile(), "{\"workspaces\": {\"old\": {\"name\": \"Old\"}");  // cut short
  fs::permissions(registryFile(), fs::perms(0644));
  ASSERT_TRUE(app_.ConnectAgents(validToken(), {"codex"}, "w", "<b>&</b>").ok());
  EXPECT_EQ(readText(registryFile()),
            "{\n  \"locations\": {},\n  \"workspaces\": {\n    \"w\": {\n      \"name\": "
            "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n    }\n  }\n}\n");
  // Written in place: an existing file keeps its mode.
  EXPECT_EQ(permissions(registryFile()), 0644u);
}

TEST_F(AgentLinkTest, IllTypedRegistryEntriesAreSkippedOthersKept) {
  AgentRegistry r = decodeAgentRegistry(
      R"({"workspaces": {"a": {"name": "A", "n": 3}, "b": 7}, "locations": {"/x": "a", "/y": 1},
          "pages": null})");
  EXPECT_EQ(r.workspaces.size(), 1u);
  EXPECT_EQ(r.workspaces["a"].size(), 1u);
  EXPECT_EQ(r.locations.size(), 1u);
  ASSERT_TRUE(r.pagesRaw.has_value());
  EXPECT_EQ(*r.pagesRaw, "null");
  EXPECT_TRUE(decodeAgentRegistry("[1]").workspaces.empty());
}

TEST_F(AgentLinkTest, BindingsTakeThePagesArgumentOrder) {
  install("codex");
  Bindings b;
  registerAllBindings(b, app_);
  Result<Json> detected = b.call("DetectAgents", Json::array(), Caller{});
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(*detected, Json::array({"codex"}));
  Result<Json> connected = b.call(
      "ConnectAgents", Json::array({validToken(), Json::array({"codex"}), "w", "Name"}), Caller{});
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ(*connected, Json::array({"codex"}));
  Result<Json> refused = b.call("DisconnectAgents", Json::array({"bad id"}), Caller{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid workspace");
  EXPECT_TRUE(b.call("DisconnectAgents", Json::array({"w"}), Caller{}).ok());
}

}  // namespace
}  // namespace pindral::testing
