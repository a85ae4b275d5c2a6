#include "linux/agents/secret_tool_tokens.h"

#include "core/agents/agents.h"
#include "core/agents/child_process.h"
#include "linux/setup.h"

namespace pindral::linux_backend {

Status saveAgentToken(const std::string& workspace, const std::string& token) {
  // `store` replaces an item with the same attributes, and keeps the standard input byte for
  // byte (a final newline would become part of the secret), so the token is written bare.
  Result<ProgramOutcome> run =
      runProgram(kSecretTool,
                 {"secret-tool", "store", std::string("--label=") + kAgentTokenService, "service",
                  kAgentTokenService, "account", workspace},
                 token);
  if (!run.ok() || !run->exited || run->exitStatus != 0) {
    return Error("could not save the token in the Keychain");
  }
  return okStatus();
}

Status removeAgentToken(const std::string& account) {
  Result<ProgramOutcome> run = runProgram(
      kSecretTool, {"secret-tool", "clear", "service", kAgentTokenService, "account", account}, "");
  if (run.ok() && run->exited) {
    if (run->exitStatus == 0) return okStatus();
    // `clear` ends with status 1 and says nothing when no item matched; every real failure
    // (no keyring service, a locked or refused keyring) ends with status 1 and a message.
    if (run->exitStatus == 1 && run->err.empty()) return okStatus();
  }
  return Error("could not remove the token from the Keychain");
}

namespace {
const LinuxSetup kInstall([] {
  AgentSystem system = currentAgentSystem();
  system.saveToken = saveAgentToken;
  system.removeToken = removeAgentToken;
  setAgentSystem(std::move(system));
});
}  // namespace

}  // namespace pindral::linux_backend
