// The update feed: a JSON document at the deployment's feed URL listing released versions, each
// with the URL of its archive, the archive's size, SHA-256 and Ed25519 signature, and its
// release notes.
//
//   {"versions": [{"version": "0.2.0",
//                  "url": "https://pindral.app/desktop/linux/pindral-0.2.0-linux-x86_64.tar.gz",
//                  "size": 31457280, "sha256": "<64 hex digits>",
//                  "signature": "<Base64 of the 64-byte Ed25519 signature of the archive>",
//                  "notes": "What is new, as plain text"}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace pindral::updater {

struct Release {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;     // lower-case hex
  std::string signature;  // the 64 signature bytes
  std::string notes;
};

inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

// Parses and checks every entry; one malformed entry refuses the whole feed.
Result<std::vector<Release>> parseFeed(const std::string& json);

// Versions are one to four dot-separated numbers ("0.2.0").
bool isVersion(const std::string& text);
// Negative, zero or positive as a is older than, equal to or newer than b.
int compareVersions(const std::string& a, const std::string& b);

// The newest release strictly newer than `current`, if any.
std::optional<Release> newestAfter(const std::vector<Release>& releases, const std::string& current);

// Downloads come over HTTPS, or plain HTTP from this computer (a local test feed).
bool isAllowedUrl(const std::string& url);

}  // namespace pindral::updater
