#pragma once

// The daemon runs as root on paths that a client names: it takes a folder or a file only when
// it belongs to that client and is no link, and a core log file only inside the client's home.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zyvra::daemon {

// Why `path` is not a folder of `uid` itself (a link is not); none when it is.
std::optional<std::string> ownFolderProblem(std::string_view path, uid_t uid);
// Why `path` is not a regular file of `uid` itself; none when it is.
std::optional<std::string> ownFileProblem(std::string_view path, uid_t uid);

// Why the core, running as root, may not write its log at `logPath`: it lies outside `homeDir`
// or one of its parts below `homeDir` is a link. A relative path counts from the daemon's
// working folder, where the core would open it. None when it may.
std::optional<std::string> logPathProblem(std::string_view logPath, std::string_view homeDir);

}  // namespace zyvra::daemon
