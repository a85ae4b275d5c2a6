// A directory that every later file operation stays inside. Paths are resolved by the kernel
// beneath the directory's descriptor: on Linux with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), elsewhere (or where openat2 is missing) by walking one name at a time
// with O_NOFOLLOW. Either way neither ".." nor a symbolic link, even one planted by another
// process while we work, can lead a create, open or removal outside the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/export/fs_util.h"

namespace pindral {

class ConfinedDir {
 public:
  // Takes an open descriptor of the directory that becomes the root.
  explicit ConfinedDir(UniqueFd root) : root_(std::move(root)) {}

  int fd() const { return root_.get(); }

  // Opens the existing directory at `rel` ("" is the root itself) for reading.
  Result<UniqueFd> openDir(std::string_view rel) const;

  // Makes the directory `rel` and any missing parents with `mode`; an existing directory is no
  // error. Appends the relative path of every directory it made to `created` when given.
  Status makeDirs(std::string_view rel, mode_t mode, std::vector<std::string>* created = nullptr);

  // Creates the file `rel` exclusively (it must not exist, not even as a symbolic link) for
  // writing with `mode`, making missing parent directories with `dirMode` first.
  Result<UniqueFd> createFile(std::string_view rel, mode_t mode, mode_t dirMode,
                              std::vector<std::string>* createdDirs = nullptr);

  // Removes everything inside the root (not the root itself). Symbolic links are removed as
  // links, never followed. Keeps going after a failure and reports the first one.
  Status removeContents();

  // For tests: false forces the portable name-by-name walk everywhere, as on systems without
  // openat2; true goes back to using openat2 where the kernel has it.
  static void useOpenat2ForTesting(bool use);

 private:
  // Opens `rel` beneath the root with `flags`; returns -1 with errno set on failure.
  int resolve(std::string_view rel, int flags, mode_t mode = 0) const;
  Status makeDirsImpl(std::string_view rel, mode_t mode, std::vector<std::string>* created);

  UniqueFd root_;
};

}  // namespace pindral
