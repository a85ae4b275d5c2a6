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

std::string joinPath(const std::string& a, const std::string& b);

// An error text for the current errno: "<what> <path>: <reason>".
Error errnoError(const std::string& what, const std::string& path);

}  // namespace pindral
