/*
 * Wraps ScriptRunner's two ways of running a tool as interchangeable function values; the lambdas
 * capture nothing, so they hold no state between runs.
 */
#include "tool_runner.hpp"

#include "script_runner.hpp"

namespace zyvra::daemon {

ToolRunner systemToolRunner() {
  return [](std::string_view launchPath, const std::vector<std::string>& arguments) {
    return ScriptRunner::run(launchPath, arguments);
  };
}

ToolRunner succeedingToolRunner() {
  return [](std::string_view launchPath, const std::vector<std::string>& arguments) {
    return ScriptRunner::runSucceeding(launchPath, arguments);
  };
}

}  // namespace zyvra::daemon
