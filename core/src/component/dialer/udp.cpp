/*
 * Makes the UDP socket in a fixed order: choose the local address, open a descriptor, hand it to
 * the asio socket, bind, then tie it to the interface. An error at any step ends the call.
 */
#include "component/dialer/udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "dravik/net/sys.hpp"

namespace tarvonic::component::dialer {

namespace asio = boost::asio;
using asio::ip::udp;

Result<udp::socket> bind_outbound_udp_socket(const asio::any_io_executor& ex, bool target_is_v6,
                                             const DialOptions& options) {
  const net::Family family = target_is_v6 ? net::Family::V6 : net::Family::V4;
  asio::ip::address local = target_is_v6 ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::address(asio::ip::address_v4::any());
  if (options.bind_local_addr && options.bind_local_addr->is_v6() == target_is_v6) {
    local = *options.bind_local_addr;
  }
  auto fd = net::open_socket(family, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(target_is_v6 ? udp::v6() : udp::v4(), *fd, ec);
  // Until assign succeeds the descriptor has no owner and must be closed by hand; afterwards the
  // socket closes it on the error returns below.
  if (ec) {
    ::close(*fd);
    return fail(Error::from_code(ec));
  }
  if (target_is_v6) {
    if (auto bound = net::bind_dual_stack(socket.native_handle(), local, 0, false); !bound) {
      return fail(bound.error());
    }
  } else {
    socket.bind(udp::endpoint(local, 0), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  std::optional<std::string> name;
  // Read on each call, so a name replaced at run time applies to the next socket.
  if (options.bind_interface) name = options.bind_interface->get();
  if (name) {
    if (auto bound = net::bind_to_interface(socket.native_handle(), *name, family); !bound) {
      return fail(bound.error());
    }
  }
  return socket;
}

}  // namespace tarvonic::component::dialer
