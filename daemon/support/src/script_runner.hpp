#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::daemon {

// Runs a system tool and hands back what it printed on standard output; its standard error
// stays the daemon's, so the console capture logs it.
class ScriptRunner {
 public:
  // A tool that runs longer is killed, with the processes it started, and gives nothing: a hung
  // tool must not hold the DNS lock or the daemon's exit.
  static constexpr std::chrono::seconds kTimeLimit{15};
  // Tools see only this search path and the C locale, whatever the daemon was started with.
  static constexpr std::string_view kToolSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";
  // More output than this is no answer of a system tool.
  static constexpr std::size_t kOutputLimit = 64 * 1024 * 1024;

  // `launchPath` must be absolute; each argument is passed unchanged, never through a shell.
  // The output trimmed of white space at both ends; none when the tool cannot be started,
  // prints what is not UTF-8 or runs past `limit`.
  static std::optional<std::string> run(std::string_view launchPath,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds limit = kTimeLimit);

  // As `run`, but only a tool that ended with status 0 gives its output: for the steps whose
  // caller must know that they took effect. A failed status is not logged here.
  static std::optional<std::string> runSucceeding(std::string_view launchPath,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds limit = kTimeLimit);
};

// `text` without Unicode white space and line breaks at either end. `text` is UTF-8.
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace zyvra::daemon
