/*
 * Feeds a script to a root shell through the elevator and turns the way the process ended into a
 * plain return or a ScriptError. A failed start is tested first, since there is no result to read
 * then; the time limit, a signal and the exit status follow, each with the trimmed tail of the
 * error output.
 */
#include "Utils/script_runner.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/process.hpp"

namespace zyvra {
namespace {

constexpr std::string_view kExecuteFailed = "execute AppleScript failed: ";
constexpr std::string_view kInitFailed = "init AppleScript failed";

// Only newlines and spaces at the end go, so "denied \n" gives "denied"; a trailing tab would
// stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ScriptError::ScriptError(Kind kind, std::string information)
    : kind_(kind), information_(std::move(information)) {
  // Built from the member, because the parameter has already been moved from.
  description_ = kind_ == Kind::initAppleScriptFailed ? std::string(kInitFailed)
                                                      : std::string(kExecuteFailed) + information_;
}

ScriptError ScriptError::executeAppleScriptFailed(std::string information) {
  return ScriptError(Kind::executeAppleScriptFailed, std::move(information));
}

ScriptError ScriptError::initAppleScriptFailed() {
  return ScriptError(Kind::initAppleScriptFailed, {});
}

void ScriptRunner::runPrivilegedShellScript(std::string_view script,
                                            const ScriptRunnerSettings& settings) {
  tarvonic::common::ProcessOptions options;
  options.stdout_to = tarvonic::common::Stream::discard;
  options.input = std::string(script);
  options.search_path = false;
  options.output_cap = settings.stderrTail;
  // With the cap, the last 2048 bytes by default are kept instead of the first.
  options.keep_tail = true;
  // A group of its own, so that a run past the limit ends with what it started as this user.
  options.own_process_group = true;
  const auto run = tarvonic::common::run_process({settings.elevator, "/bin/bash", "-s"},
                                                 settings.timeout, options);
  if (!run) throw ScriptError::initAppleScriptFailed();

  const std::string errors = trimmed(run->output);
  // Tested before the signal, so that a run killed at the limit is reported as a timeout.
  if (run->timed_out) {
    throw ScriptError::executeAppleScriptFailed(
        fmt::format("no answer within {} ms; {}", settings.timeout.count(), errors));
  }
  if (run->signal != 0) {
    throw ScriptError::executeAppleScriptFailed(
        fmt::format("ended by signal {}: {}", run->signal, errors));
  }
  if (run->exit_status != 0) {
    throw ScriptError::executeAppleScriptFailed(
        fmt::format("exit status {}: {}", run->exit_status, errors));
  }
}

}  // namespace zyvra
