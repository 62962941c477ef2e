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
  std::string output;      // the captured streams together, capped
  bool truncated = false;  // the program wrote more than the cap; the rest was read and dropped

  bool success() const { return exit_status == 0 && !timed_out; }
};

// Where a standard stream of the program goes.
enum class Stream {
  capture,  // into ProcessResult::output
  inherit,  // the caller's own
  discard,  // /dev/null
};

struct ProcessOptions {
  Stream stdout_to = Stream::capture;
  Stream stderr_to = Stream::capture;
  // Written to standard input (a socket, so a reader that went away gives no SIGPIPE); without
  // it standard input is /dev/null.
  std::optional<std::string> input;
  // False: argv[0] is run as given, never looked up in PATH.
  bool search_path = true;
  // "NAME=value" entries; none passes the caller's environment on.
  std::optional<std::vector<std::string>> environment;
  std::size_t output_cap = 64 * 1024;
  // True: the last `output_cap` bytes are kept rather than the first.
  bool keep_tail = false;
  // True: the program starts a process group of its own, and the kill at the time limit ends
  // its helpers too.
  bool own_process_group = false;
};

// Runs a program by argument vector, never through a shell. Waits at most `timeout` for its
// input to be taken, its output and its end, then kills it. Fails only when the program cannot
// be started.
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout);
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, const ProcessOptions& options);

// Starts a program that outlives the caller and is never waited for: a session of its own, its
// standard streams on /dev/null, no blocked signals and SIGPIPE and SIGTERM at their defaults.
// `options.search_path` and `options.environment` apply; the rest does not.
Result<void> start_detached(const std::vector<std::string>& argv,
                            const ProcessOptions& options = {});

}  // namespace tarvonic::common
