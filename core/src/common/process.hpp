#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::common {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string output;      // standard output and error together, capped
  bool truncated = false;  // the program wrote more than the cap; the rest was read and dropped

  bool success() const { return exit_status == 0 && !timed_out; }
};

struct ProcessOptions {
  // False: only standard output is read, standard error stays the caller's.
  bool capture_stderr = true;
  // False: argv[0] is run as given, never looked up in PATH.
  bool search_path = true;
  // "NAME=value" entries; none passes the caller's environment on.
  std::optional<std::vector<std::string>> environment;
  std::size_t output_cap = 64 * 1024;
  // True: the program starts a process group of its own, and the kill at the time limit ends
  // its helpers too.
  bool own_process_group = false;
};

// Runs a program by argument vector (argv[0] is looked up in PATH), never through a shell, with
// standard input from /dev/null. Waits at most `timeout` for its output and its end, then kills
// it. Fails only when the program cannot be started.
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout);
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, const ProcessOptions& options);

}  // namespace tarvonic::common
