#pragma once

// The daemon runs as root on paths that a client names: it takes a folder or a file only when
// it belongs to that client and is no link, and a core log file only inside the client's home.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace zyvra::daemon {

// The folder opened once, without following a link, and checked through that descriptor: later
// uses go through it, so a swap of the path after the check changes nothing. The reason when it
// is no folder of `uid`.
std::expected<tarvonic::common::UniqueFd, std::string> openOwnFolder(std::string_view path,
                                                                     uid_t uid);
// The whole file read once through a descriptor opened without following a link: a regular
// file of `uid` of at most `limit` bytes. The reason when it is not.
std::expected<std::string, std::string> readOwnFile(std::string_view path, uid_t uid,
                                                    std::size_t limit);

// Why the core, running as root, may not write its log at `logPath`: it lies outside `homeDir`
// or one of its parts below `homeDir` is a link. A relative path counts from the daemon's
// working folder, where the core would open it. None when it may.
std::optional<std::string> logPathProblem(std::string_view logPath, std::string_view homeDir);

}  // namespace zyvra::daemon
