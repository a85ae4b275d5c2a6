// Helpers for the export tests: real temporary folders, small tmpfs mounts that fill up, fake
// dialog hooks and a Base64 encoder to build attachments.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/app/hooks.h"
#include "core/base/base64.h"
#include "core/export/export.h"

namespace pindral::testing_export {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pindral-export-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of a fixed size (and optionally a fixed number of inodes) mounted on a temporary
// folder, to make writes fail with a full file system. Needs the right to mount (root).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options) {
    std::string opts = options + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names directly inside `dir`, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using pindral::base64Encode;

inline ExportEntry text(std::string path, std::string contents = "") {
  return ExportEntry{"", std::move(path), std::move(contents), false};
}
inline ExportEntry folder(std::string path) { return ExportEntry{"", std::move(path), "", true}; }
inline ExportEntry attachment(std::string path, std::string base64) {
  return ExportEntry{std::move(base64), std::move(path), "", false};
}

// Installs fake dialog hooks for one test and restores the previous ones afterwards. Each
// fake records what it was asked.
class FakeDialogs {
 public:
  FakeDialogs() {
    Hooks hooks;
    hooks.pickSavePath = [this](const std::string& name, const std::string& filter,
                                const std::string& pattern) -> Result<std::string> {
      saveCalls.push_back({name, filter, pattern});
      return saveAnswer;
    };
    hooks.pickFolder = [this](const std::string& title) -> Result<std::string> {
      folderTitles.push_back(title);
      return folderAnswer;
    };
    previous_ = setHooks(std::move(hooks));
  }
  ~FakeDialogs() { setHooks(std::move(previous_)); }

  struct SaveCall {
    std::string name, filter, pattern;
  };
  std::vector<SaveCall> saveCalls;
  std::vector<std::string> folderTitles;
  Result<std::string> saveAnswer{std::string()};
  Result<std::string> folderAnswer{std::string()};

 private:
  Hooks previous_;
};

}  // namespace pindral::testing_export
