#pragma once

#include <expected>
#include <string>

struct mnl_socket;

namespace zyvra::network_kit {

// One close-on-exec, non-blocking NETLINK_ROUTE socket, bound to `groups` (0 for dumps).
class NetlinkSocket {
 public:
  NetlinkSocket() = default;
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  std::expected<void, std::string> open(unsigned groups);
  void close();
  mnl_socket* get() const { return socket_; }
  int fd() const;

 private:
  mnl_socket* socket_ = nullptr;
};

}  // namespace zyvra::network_kit
