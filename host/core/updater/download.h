// The updater's HTTP: the feed as text, and an archive into a file, never more than announced.
// Both run on a background task and block it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/result.h"

namespace pindral::updater {

Result<std::string> fetchFeed(const std::string& url, std::size_t maxBytes);

// Writes the body to `path` (created, owner-only). `progress` receives the bytes received so far.
// Setting `cancelled` ends the download with an error. A body longer than `size` is refused.
Status downloadArchive(const std::string& url, const std::string& path, std::uint64_t size,
                       const std::function<void(std::uint64_t)>& progress,
                       const std::atomic<bool>& cancelled);

}  // namespace pindral::updater
