// The agents' API tokens in the Secret Service keyring, written and deleted through the
// `secret-tool` command (libsecret-tools), so that the skill's script reads them back with the
// same tool: service "Pindral API token", account = the workspace identifier.
#pragma once

#include <string>

#include "core/base/result.h"

namespace pindral::linux_backend {

inline constexpr const char* kSecretTool = "/usr/bin/secret-tool";

// Stores (or replaces) the token; the token travels on the tool's standard input only.
Status saveAgentToken(const std::string& workspace, const std::string& token);
// Deletes the item; a missing item counts as removed.
Status removeAgentToken(const std::string& account);

}  // namespace pindral::linux_backend
