#pragma once

// Small socket helpers shared by the server and the client.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/unique_fd.hpp"
#include "zyvra/ipc/error.hpp"

namespace zyvra::ipc::detail {

// The address of a socket file; fails when the path does not fit.
Result<sockaddr_un> unix_address(const std::filesystem::path& path);

// Writes all of `bytes`, within the socket's send time limit; no SIGPIPE.
Result<void> write_all(int fd, std::string_view bytes);

Result<void> set_send_limit(int fd, std::chrono::milliseconds limit);
Result<void> set_nonblocking(int fd, bool on);

}  // namespace zyvra::ipc::detail
