// Runs a helper program without a shell: the arguments go straight to the program, and secrets
// travel on its standard input, never on its command line, where other users could read them.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"

namespace pindral {

struct ProgramOutcome {
  bool exited = false;  // false when a signal ended the program
  int exitStatus = -1;  // valid when exited
  int signal = 0;       // valid when !exited
  std::string out;      // everything the program wrote to standard output
  std::string err;      // everything it wrote to standard error
};

// Starts `path` with `args` (args[0] is the program's own name) and the process's environment,
// writes `input` to its standard input and closes it, collects both outputs and waits for the
// program to end. Fails only when the program cannot be started or waited for. Blocks the calling
// thread; call it from a background task.
Result<ProgramOutcome> runProgram(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& input);

}  // namespace pindral
