// Where the running copy of Pindral is installed, and the version switch.
//
// An installation that updates itself keeps each version in a folder of its own beside a
// `current` link naming the one in use:
//
//   <root>/pindral-0.1.0/bin/pindral   one version's tree (a release archive's top folder)
//   <root>/pindral-0.2.0/...
//   <root>/current -> pindral-0.2.0     switched by one rename, so it always names a whole version
//
// Everything the desktop starts goes through `current`. Downloads and unpacking happen in
// temporary folders inside <root>, on the same file system, so the new version folder appears by
// one rename as well.
#pragma once

#include <string>

#include "core/base/result.h"

namespace pindral::updater {

enum class InstallKind {
  kUpdatable,       // the layout above, writable by the user
  kPackageManaged,  // installed by the system's package manager
  kNotUpdatable,    // a build folder or an unpacked archive without the layout
};

struct Installation {
  InstallKind kind = InstallKind::kNotUpdatable;
  std::string root;     // the folder holding the versions and `current`
  std::string running;  // the running version's folder name
};

inline constexpr const char* kPackageName = "pindral";

// Looks at the running executable (resolved through links). `dpkgInfo` is the package
// manager's list folder.
Installation findInstallation(const std::string& executable,
                              const std::string& dpkgInfo = "/var/lib/dpkg/info");

// Makes `current` name `version` (a folder name in root) with one atomic rename.
Status switchCurrent(const std::string& root, const std::string& version);

// Removes temporary folders left by an interrupted update, and version folders that are neither
// current nor running.
void removeLeftovers(const Installation& installation);

}  // namespace pindral::updater
