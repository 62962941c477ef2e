#pragma once

// Who is on the other end of a Unix socket, and whether the daemon serves them.

#include <sys/types.h>

#include <filesystem>
#include <set>

#include "zyvra/ipc/error.hpp"

namespace zyvra::ipc {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The kernel's record of the process at the other end of a connected Unix socket.
Result<PeerCredentials> peer_credentials(int fd);

// Below, "root" is root or the user this process runs as: the same for the daemon, which runs
// as root, and what lets the tests run unprivileged.

// The uids listed in `file`, one decimal uid per line (blank lines and other lines skipped).
// Empty when the file is missing, is no regular file, is not owned by root, or may be written
// by anyone but its owner: such a file admits nobody beyond root.
std::set<uid_t> read_allowed_uids(const std::filesystem::path& file);

// Root always; another uid only when `file` lists it.
bool peer_allowed(uid_t uid, const std::filesystem::path& file);

}  // namespace zyvra::ipc
