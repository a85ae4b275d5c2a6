// Unpacks a release archive (a gzip-compressed tar of one top folder) into a folder. Every entry
// must lie inside the top folder: absolute paths, ".." components, links that point outside the
// folder, and special files refuse the whole archive.
#pragma once

#include <string>

#include "core/base/result.h"

namespace pindral::updater {

// Unpacks the archive's `top` folder into `destination`, which must not exist yet; on any
// failure `destination` does not remain.
Status unpackArchive(const std::string& archive, const std::string& top,
                     const std::string& destination);

}  // namespace pindral::updater
