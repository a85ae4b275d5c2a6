// Small file helpers shared by the agent connection code.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/result.h"

namespace pindral {

struct FileRead {
  enum class State { kRead, kMissing, kFailed };
  State state = State::kFailed;
  std::string bytes;
  Error error;  // set when kFailed
};

// Reads a whole file; a missing file (ENOENT) is told apart from other failures.
FileRead readWholeFile(const std::string& path);

// Creates `path` and its missing parents with `mode` (subject to the umask, like mkdir -p).
Status makeFolders(const std::string& path, mode_t mode);

// Writes all of `bytes` to `fd`.
Status writeAll(int fd, const std::string& bytes, const std::string& path);

// Replaces the file at `path` as a whole: the bytes go to a temporary file beside it, which is
// flushed, given `mode` and renamed onto `path`; then the folder is flushed, so the new name
// survives a crash. On any failure the old file is untouched and the temporary name is removed.
Status writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// The file a path finally names: symbolic links are followed, relative targets taken from the
// link's own folder. A dangling link names its missing target, so writing there creates it.
Result<std::string> followLinks(const std::string& path);

// Creates one of the app's own folders (and its parents) owner-only, and makes it owner-only
// when it already exists with wider permissions.
Status makeOwnFolder(const std::string& path);

std::string joinPath(const std::string& a, const std::string& b);

// An error text for the current errno: "<what> <path>: <reason>".
Error errnoError(const std::string& what, const std::string& path);

}  // namespace pindral
