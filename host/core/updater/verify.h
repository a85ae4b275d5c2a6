// Checks a downloaded archive against its feed entry before anything is unpacked: its size, its
// SHA-256 and its Ed25519 signature by the deployment's update key.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/updater/feed.h"

namespace pindral::updater {

// Standard Base64 with padding; none for anything else.
std::optional<std::string> decodeBase64(const std::string& text);

// `publicKey` is the Base64 of the raw 32-byte Ed25519 public key.
Status verifyArchive(const std::string& path, const Release& release, const std::string& publicKey);

}  // namespace pindral::updater
