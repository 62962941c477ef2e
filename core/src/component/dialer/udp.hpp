#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"

namespace tarvonic::component::dialer {

// An unconnected UDP socket for talking to targets of one family: bound to port 0 of the
// configured local address (or the unspecified one, dual-stack for IPv6) and to the outbound
// interface when one is named.
Result<boost::asio::ip::udp::socket> bind_outbound_udp_socket(
    const boost::asio::any_io_executor& ex, bool target_is_v6, const DialOptions& options);

}  // namespace tarvonic::component::dialer
