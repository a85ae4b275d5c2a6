// Agent connections against real parts, inside scripts/itest/agents.sh (a private D-Bus session
// with an unlocked gnome-keyring, and the local Pindral service on a free port): tokens stored and
// removed through secret-tool, the skill bundle built from the sources by its build script, and
// the MCP server that Claude Desktop's settings register started as Claude Desktop starts it,
// working with notes on the service.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/agents/agents.h"
#include "core/agents/child_process.h"
#include "core/app/app.h"
#include "core/config/deployment.h"
#include "itests/support/local_service.h"
#include "linux/agents/secret_tool_tokens.h"

namespace pindral {
namespace {

namespace fs = std::filesystem;
using linux_backend::removeAgentToken;
using linux_backend::saveAgentToken;

// The source tree, found from this file's own path.
fs::path sourceRoot() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::string token(char fill) { return builtInDeployment().apiTokenPrefix + std::string(43, fill); }

// What the skill's script would read: the keyring item, or nothing (exit status 1).
Result<ProgramOutcome> lookup(const std::string& account) {
  return runProgram(linux_backend::kSecretTool,
                    {"secret-tool", "lookup", "service", kAgentTokenService, "account", account},
                    "");
}

class AgentsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pindral-agents-itest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    previous_ = currentAgentSystem();
  }
  void TearDown() override {
    setAgentSystem(previous_);
    fs::remove_all(root_);
  }
  fs::path root_, home_;
  AgentSystem previous_;
};

TEST_F(AgentsIntegrationTest, TokensAreStoredReplacedAndRemovedThroughSecretTool) {
  ASSERT_TRUE(saveAgentToken("us-west-2:u1", token('A')).ok());
  auto found = lookup("us-west-2:u1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->exitStatus, 0);
  EXPECT_EQ(found->out, token('A'));  // exactly the token: no newline became part of it

  ASSERT_TRUE(saveAgentToken("us-west-2:u1", token('B')).ok());
  EXPECT_EQ(lookup("us-west-2:u1")->out, token('B'));

  ASSERT_TRUE(removeAgentToken("us-west-2:u1").ok());
  EXPECT_EQ(lookup("us-west-2:u1")->exitStatus, 1);
  // Removing what is not there counts as removed.
  EXPECT_TRUE(removeAgentToken("us-west-2:u1").ok());
  EXPECT_TRUE(removeAgentToken("never-stored").ok());
}

TEST_F(AgentsIntegrationTest, AnUnreachableKeyringIsAFailureNotAMissingItem) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  Status removed = removeAgentToken("w");
  Status stored = saveAgentToken("w", token('A'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "could not remove the token from the Keychain");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "could not save the token in the Keychain");
}

// End to end with the local Pindral service (started by agents.sh): an account and an API token
// made through the service, as the integrations panel makes them; ConnectAgents; then the MCP
// server started from Claude Desktop's settings works with the workspace's notes on the service.
TEST_F(AgentsIntegrationTest, ClaudeDesktopStartsTheRegisteredServerAndWorksWithTheNotes) {
  ASSERT_FALSE(local_service::origin().empty())
      << "PINDRAL_TEST_SERVICE_ORIGIN is not set: run through scripts/itest/agents.sh";
  local_service::Account account =
      local_service::createAccount("agents-" + std::to_string(::getpid()) + "@example.com");
  ASSERT_FALSE(HasFailure());
  local_service::Reply created = local_service::call("POST", "/api-tokens",
                                                     {{"name", "Agents on this Mac"},
                                                      {"scopes", {"notes:read", "notes:write"}},
                                                      {"expires_days", 30}},
                                                     account.accessToken);
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string apiToken = created.body.value("token", "");
  const std::string workspace = created.body.value("workspace_id", "");

  fs::path zip = root_ / "pindral-skill.zip";
  auto built = runProgram(
      "/bin/bash", {"bash", (sourceRoot() / "scripts/build-skill-zip.sh").string(), zip.string()},
      "");
  ASSERT_TRUE(built.ok());
  ASSERT_EQ(built->exitStatus, 0) << built->err;
  std::ifstream in(zip, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string bundle = bytes.str();

  AgentSystem system = currentAgentSystem();
  system.homeDirectory = [this]() -> Result<std::string> { return home_.string(); };
  system.configFolder = [](const std::string& home) { return home + "/.config"; };
  system.loadSkillBundle = [bundle]() -> Result<std::string> { return bundle; };
  system.saveToken = saveAgentToken;
  system.removeToken = removeAgentToken;
  setAgentSystem(system);
  fs::create_directories(home_ / ".config/Claude");
  // A token left by an earlier version under the fixed account is removed by connecting.
  ASSERT_TRUE(saveAgentToken("pindral", token('Z')).ok());

  App app;
  auto connected = app.ConnectAgents(apiToken, {"claude-desktop", "claude"}, workspace, "Mine");
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ(*connected, std::vector<std::string>{"claude-desktop"});
  EXPECT_EQ(lookup(workspace)->out, apiToken);
  EXPECT_EQ(lookup("pindral")->exitStatus, 1);

  // The check runs the registered command with HOME pointing at the test's home, so the script
  // reads this registry and this keyring's item, exactly as it would for the user. Where the run
  // looks like a desktop session (agents.sh as root: the session bus at the runtime folder, the
  // service at its built-in address), the server gets only the six variables MCP clients pass.
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  std::vector<std::string> check = {
      "python3", (sourceRoot() / "skill/tests/mcp_client_check.py").string(), home_.string(),
      workspace};
  const char* desktopBus = std::getenv("PINDRAL_ITEST_DESKTOP_BUS");
  if (desktopBus != nullptr && std::string(desktopBus) == "1") check.push_back("--bare-env");
  auto checked = runProgram("/usr/bin/python3", check, "");
  ASSERT_TRUE(checked.ok());
  ASSERT_EQ(checked->exitStatus, 0) << checked->out << checked->err;

  // What the agent wrote is on the service, seen with the account's own session.
  Json made = Json::parse(checked->out, nullptr, false);
  ASSERT_TRUE(made.is_object()) << checked->out;
  std::string notes = "/workspaces/" + workspace + "/notes/";
  local_service::Reply roadmap =
      local_service::call("GET", notes + made.value("roadmap", ""), nullptr, account.accessToken);
  ASSERT_EQ(roadmap.status, 200) << roadmap.body.dump();
  EXPECT_EQ(roadmap.body.value("body", ""), "Ship the desktop app.\nReviewed with the team.");
  EXPECT_EQ(roadmap.body.value("revision", 0), 2);
  local_service::Reply meeting =
      local_service::call("GET", notes + made.value("meeting", ""), nullptr, account.accessToken);
  EXPECT_EQ(meeting.body.value("title", ""), "Meeting notes");

  ASSERT_TRUE(app.DisconnectAgents(workspace).ok());
  EXPECT_EQ(lookup(workspace)->exitStatus, 1);
}

TEST(SkillScriptTest, CommandLineAndMcpServerPassTheirTests) {
  auto run = runProgram("/usr/bin/python3",
                        {"python3", "-m", "unittest", "discover", "-s",
                         (sourceRoot() / "skill/tests").string(), "-p", "test_*.py"},
                        "");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitStatus, 0) << run->err;
}

}  // namespace
}  // namespace pindral
