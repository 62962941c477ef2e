#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "common/error.hpp"

namespace tarvonic::net {

// Hands a descriptor that was just opened or accepted non-blocking (SOCK_NONBLOCK) to an Asio
// socket of type `Socket`, and tells Asio what it would know had it opened the descriptor itself,
// which saves system calls on every connection: that the descriptor is non-blocking already
// (else its first asynchronous operation sets the flag once more with an ioctl), and that it
// has no duplicates (else closing it takes it out of epoll with a call of its own, where the
// close itself does that). Asio keeps both in state bits it only shows derived classes, so a
// derived socket sets them and is then moved into a plain one, which carries the state along.
// On failure the descriptor is closed.
template <class Socket>
Result<Socket> adopt_non_blocking(const boost::asio::any_io_executor& ex,
                                  const typename Socket::protocol_type& protocol, int fd) {
  struct Adopted : Socket {
    using Socket::Socket;
    void as_if_opened_here() {
#if !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_WINDOWS)
      namespace ops = boost::asio::detail::socket_ops;
      auto& state = this->impl_.get_implementation().state_;
      state =
          static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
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
  socket.as_if_opened_here();
  return Socket(std::move(socket));
}

}  // namespace tarvonic::net
