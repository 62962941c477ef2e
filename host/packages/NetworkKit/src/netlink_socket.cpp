/*
 * Owns one libmnl rtnetlink socket from open to close. open drops an earlier socket first, and
 * close and fd also work when there is none, fd then giving -1.
 */
#include "netlink_socket.hpp"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zyvra::network_kit {

NetlinkSocket::~NetlinkSocket() { close(); }

std::expected<void, std::string> NetlinkSocket::open(unsigned groups) {
  close();
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!socket_) {
    return std::unexpected(std::string("rtnetlink socket: ") + std::strerror(errno));
  }
  if (mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
    // Kept before close, which may overwrite errno.
    int error = errno;
    close();
    return std::unexpected(std::string("rtnetlink bind: ") + std::strerror(error));
  }
  return {};
}

void NetlinkSocket::close() {
  if (socket_) mnl_socket_close(socket_);
  socket_ = nullptr;
}

int NetlinkSocket::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

}  // namespace zyvra::network_kit
