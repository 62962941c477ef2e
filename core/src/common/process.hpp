#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::common {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string output;  // standard output and error together, capped

  bool success() const { return exit_status == 0 && !timed_out; }
};

// Runs a program by argument vector (argv[0] is looked up in PATH), never through a shell.
// Waits at most `timeout`, then kills it. Fails only when the program cannot be started.
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout);

}  // namespace tarvonic::common
