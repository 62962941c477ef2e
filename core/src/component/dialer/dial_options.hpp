#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "dravik/net/socket_options.hpp"

namespace tarvonic::component::dialer {

// Settings of every outbound socket, built once at start-up and shared read-only; only the
// interface name inside the holder changes, on reload.
struct DialOptions {
  std::optional<std::uint32_t> send_buffer_size;  // carried, not applied
  std::optional<std::uint32_t> recv_buffer_size;  // carried, not applied
  std::optional<std::chrono::nanoseconds> keepalive;
  bool nodelay = false;
  bool fastopen = false;
  std::optional<std::chrono::nanoseconds> connect_timeout;  // 3 seconds per attempt when absent
  net::InterfaceHolder bind_interface;                      // null or empty: no binding
  std::optional<boost::asio::ip::address> bind_local_addr;

  // The options of one connect attempt.
  net::SocketOptions attempt_options() const {
    return net::SocketOptions{bind_local_addr, bind_interface, connect_timeout,
                              nodelay,         keepalive,      fastopen};
  }
};

// Settings of the local listeners, built once at start-up; a reload leaves them alone.
struct ListenOptions {
  std::optional<std::uint32_t> send_buffer_size;
  std::optional<std::uint32_t> recv_buffer_size;
  std::optional<std::chrono::nanoseconds> keepalive;
  bool nodelay = false;
  bool fastopen = false;
  bool ipv6_only = false;
  // Joins the listeners already on the address that allow it (SO_REUSEPORT), and lets others
  // join.
  bool reuse_port = false;
};

}  // namespace tarvonic::component::dialer
