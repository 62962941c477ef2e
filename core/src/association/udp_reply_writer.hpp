#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic::association {

// How an association hands a reply back to its inbound, which delivers it to the client.
// Success means the inbound took the reply; a failure is only logged.
class UdpReplyWriter {
 public:
  virtual ~UdpReplyWriter() = default;
  // `from` is the sender the client shall see, `to` the client's own address.
  virtual boost::asio::awaitable<Result<void>> send_to(std::span<const std::uint8_t> data,
                                                       const Address& from,
                                                       const SocketAddr& to) = 0;
};

}  // namespace tarvonic::association
