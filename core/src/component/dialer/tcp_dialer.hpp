#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "session/address.hpp"

namespace tarvonic {
class Context;
}

namespace tarvonic::component::dialer {

using DialedStream = boost::asio::ip::tcp::socket;

// Delay before the other address family joins the race.
inline constexpr std::chrono::milliseconds kFamilyDelay{300};

class TcpDialer {
 public:
  // A TCP connection to `address`: a domain is resolved through the context and its IPv4 and
  // IPv6 addresses race, the preferred family (`ipv6_first`) first and the other 300 ms later.
  // Each attempt has its own time limit; abandoning the dial closes every socket it opened.
  static boost::asio::awaitable<Result<DialedStream>> connect(
      std::shared_ptr<const Context> context, Address address, const DialOptions& options);
};

}  // namespace tarvonic::component::dialer
