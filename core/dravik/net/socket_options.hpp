#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tarvonic::net {

// The outbound interface name shared by the DNS clients and the outbound connection options;
// read at the start of every exchange or connection, replaced by a configuration reload.
class InterfaceName {
 public:
  explicit InterfaceName(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}

  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::unique_lock lock(mutex_);
    name_ = std::move(name);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> name_;
};

using InterfaceHolder = std::shared_ptr<InterfaceName>;

// Options of one outbound TCP connection.
struct SocketOptions {
  std::optional<boost::asio::ip::address>
      bind_addr;              // bound with port 0 when of the target's family
  InterfaceHolder interface;  // null or empty: no interface binding
  std::optional<std::chrono::nanoseconds> connect_timeout;  // 3 seconds when absent
  bool no_delay = false;
  std::optional<std::chrono::nanoseconds> keep_alive;  // idle time and probe interval
  // The connect returns at once and the SYN leaves with the first data written.
  bool fast_open = false;
};

}  // namespace tarvonic::net
