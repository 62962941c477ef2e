#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "common/error.hpp"

namespace tarvonic::net {

// Hands a descriptor that was opened or accepted non-blocking (SOCK_NONBLOCK) to an Asio socket
// of type `Socket`, and tells Asio so: otherwise its first asynchronous operation sets the flag
// once more with an ioctl, a system call per connection for nothing. Asio keeps that knowledge in
// a state bit it only exposes to derived classes, so a derived socket sets it and is then moved
// into a plain one, which carries the state along. On failure the descriptor is closed.
template <class Socket>
Result<Socket> adopt_non_blocking(const boost::asio::any_io_executor& ex,
                                  const typename Socket::protocol_type& protocol, int fd) {
  struct Adopted : Socket {
    using Socket::Socket;
    void known_non_blocking() {
#if !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_WINDOWS)
      this->impl_.get_implementation().state_ |=
          boost::asio::detail::socket_ops::internal_non_blocking;
#endif
    }
  };
  Adopted socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::from_code(ec));
  }
  socket.known_non_blocking();
  return Socket(std::move(socket));
}

}  // namespace tarvonic::net
