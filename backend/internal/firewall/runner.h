// Running the host firewall's command-line tools. The manager holds a Runner
// so tests can point it at stand-in programs; the real one starts processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::firewall {

struct CommandResult {
  std::string output;  // standard output and standard error, interleaved
  int exit_code = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Path of an executable regular file named `name` on PATH; a name that
  // contains "/" is checked and used as is.
  virtual core::Result<std::string> LookPath(const std::string& name) = 0;
  // Runs the program to its exit status, which is returned as the exit code
  // (non-zero is not an error). An error means it could not be started or
  // waited for, or was killed because `ctx` ended; the exit code is then -1.
  virtual core::Result<CommandResult> Run(const core::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& args) = 0;
};

// Starts programs directly (never through a shell) with the process
// environment plus LC_ALL=C and LANG=C, so the tools answer in English.
std::shared_ptr<Runner> NewProcessRunner();

}  // namespace kelpo::firewall
