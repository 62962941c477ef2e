#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "common/error.hpp"
#include "dravik/net/socket_options.hpp"

namespace tarvonic::net {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{3};

// The time limit `connect_tcp` applies: `connect_timeout`, or 3 seconds, capped at thirty years.
std::chrono::nanoseconds connect_limit(const SocketOptions& options);

// A TCP connection to `target` within the time limit, bound to the configured interface and
// local address, with the TCP options applied. Fails with kind timed out when the limit passes;
// a cancellation, even one recorded before the call, ends it with an error, never by throwing.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp(
    boost::asio::ip::tcp::endpoint target, const SocketOptions& options);

}  // namespace tarvonic::net
