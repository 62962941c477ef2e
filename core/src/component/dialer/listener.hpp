#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "session/address.hpp"

namespace tarvonic::component::dialer {

inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";
inline constexpr std::uint32_t kDefaultBacklog = 128;

// A listening socket with the options its accepting side applies to every connection.
struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  ListenOptions options;
};

// The whole file as an unsigned decimal number (white space around it allowed), else 128.
std::uint32_t read_backlog(const std::string& path = kSomaxconnPath);

// A listening TCP socket: SO_REUSEADDR, dual-stack on the unspecified IPv6 address, the system's
// backlog, the options' buffer sizes (inherited by accepted connections), and fast open when the
// options ask for it.
Result<BoundListener> bind_tcp_listener(const boost::asio::any_io_executor& ex,
                                        const SocketAddr& address, const ListenOptions& options);

// TCP_FASTOPEN on a listening socket; a refusal is logged and returned.
Result<void> set_listener_fast_open(int fd);

// A bound UDP socket for an inbound relay with the options' buffer sizes; dual-stack on the
// unspecified IPv6 address. Asks the
// system not to fragment its datagrams; when that fails the socket is still returned.
Result<boost::asio::ip::udp::socket> bind_udp_socket(const boost::asio::any_io_executor& ex,
                                                     const SocketAddr& address,
                                                     const ListenOptions& options);

}  // namespace tarvonic::component::dialer
