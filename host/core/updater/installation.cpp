/*
 * Works out whether the running copy sits in the self-updating layout, switches the `current`
 * link, and clears what interrupted updates leave behind. findInstallation resolves the
 * executable, first asks the package manager's lists, then checks the folder shape, the `current`
 * link and write access. switchCurrent and removeLeftovers both work only inside the root it
 * reports.
 */
#include "core/updater/installation.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace pindral::updater {
namespace fs = std::filesystem;
namespace {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // A path that cannot be resolved yields "", which findInstallation treats as not updatable.
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool listedByPackage(const std::string& executable, const std::string& dpkgInfo) {
  // Both the plain list name and the amd64-qualified one are tried. A missing list file just
  // yields no lines.
  for (const std::string& name : {std::string(kPackageName) + ".list",
                                 std::string(kPackageName) + ":amd64.list"}) {
    std::ifstream list(dpkgInfo + "/" + name);
    std::string line;
    while (std::getline(list, line)) {
      if (line == executable) return true;
    }
  }
  return false;
}

}  // namespace

Installation findInstallation(const std::string& executable, const std::string& dpkgInfo) {
  Installation found;
  std::string exe = realPath(executable);
  if (exe.empty()) return found;
  if (listedByPackage(exe, dpkgInfo)) {
    found.kind = InstallKind::kPackageManaged;
    return found;
  }
  fs::path bin = fs::path(exe).parent_path();
  fs::path version = bin.parent_path();
  fs::path root = version.parent_path();
  // The executable must sit at <root>/pindral-<something>/bin.
  if (bin.filename() != "bin" || version.filename().string().rfind("pindral-", 0) != 0) {
    return found;
  }
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec)) return found;
  // A version folder that `current` does not name is not treated as updatable.
  if (realPath((root / "current").string()) != version.string()) return found;
  // The root must be writable, because temporary folders, new versions and the link switch are all
  // made there.
  if (::access(root.c_str(), W_OK) != 0) return found;
  found.kind = InstallKind::kUpdatable;
  found.root = root.string();
  found.running = version.filename().string();
  return found;
}

Status switchCurrent(const std::string& root, const std::string& version) {
  std::random_device random;
  // The temporary link lives in root, so the rename below stays on one file system.
  std::string temporary = root + "/.current-" + std::to_string(random());
  if (::symlink(version.c_str(), temporary.c_str()) != 0) {
    return Error("the new version could not be switched on");
  }
  // rename() replaces the old link in one step: `current` names the old or the new version,
  // never nothing.
  if (::rename(temporary.c_str(), (root + "/current").c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Error("the new version could not be switched on");
  }
  return okStatus();
}

void removeLeftovers(const Installation& installation) {
  if (installation.kind != InstallKind::kUpdatable) return;
  std::error_code ec;
  // On failure current is empty, so no folder matches it and only the running version is spared.
  std::string current = fs::read_symlink(fs::path(installation.root) / "current", ec).string();
  for (const auto& entry : fs::directory_iterator(installation.root, ec)) {
    std::string name = entry.path().filename().string();
    bool temporary = name.rfind(".download-", 0) == 0 || name.rfind(".unpack-", 0) == 0 ||
                     name.rfind(".current-", 0) == 0;
    // Symlinks are kept even when their names start with "pindral-".
    bool oldVersion = name.rfind("pindral-", 0) == 0 && name != current &&
                      name != installation.running && !entry.is_symlink(ec);
    if (temporary || oldVersion) {
      std::error_code ignored;
      // Removal errors are ignored. What stays is retried on the next call.
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace pindral::updater
