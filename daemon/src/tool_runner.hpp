#pragma once

// How the daemon's platform layers run a system tool: by absolute path and argument vector,
// giving what it printed (trimmed), or none when it could not run.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::daemon {

using ToolRunner = std::function<std::optional<std::string>(
    std::string_view launchPath, const std::vector<std::string>& arguments)>;

// ScriptRunner's: bounded in time, standard error left to the daemon's console capture.
ToolRunner systemToolRunner();
// The same, but a tool that ends with a status other than 0 gives none.
ToolRunner succeedingToolRunner();

}  // namespace zyvra::daemon
