#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic {
class Context;
}

namespace tarvonic::outbound {

using boost::asio::awaitable;

// Master address and, when there is one, the backup to try when the master fails.
struct ServerPick {
  SocketAddr master;
  std::optional<SocketAddr> backup;
};

// The relay server of one tunnel outbound. Resolves its host at most once per cache period,
// keeps the master stable while the answer still holds it, and falls back to the last good
// answer when resolution fails. One object per outbound, shared by everything of that outbound
// that opens connections; never copied.
class RemoteServerAddr {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Host and port to the answer's addresses, as `Context::resolve` yields them.
  using Lookup = std::function<awaitable<Result<std::vector<SocketAddr>>>(const std::string& host,
                                                                          std::uint16_t port)>;

  static constexpr std::chrono::seconds kCacheTtl{120};

  RemoteServerAddr(Address address, std::optional<std::vector<std::uint16_t>> backup_ports,
                   Clock clock = std::chrono::steady_clock::now);
  RemoteServerAddr(const RemoteServerAddr&) = delete;
  RemoteServerAddr& operator=(const RemoteServerAddr&) = delete;

  const Address& address() const { return address_; }
  const std::optional<std::vector<std::uint16_t>>& backup_ports() const { return backup_ports_; }

  // Picks the addresses for one connection attempt, resolving through the context. Callers
  // queue on the object's lock for the whole pick, resolution included.
  awaitable<Result<ServerPick>> select(std::shared_ptr<const Context> context);
  awaitable<Result<ServerPick>> select_with(Lookup lookup);

 private:
  awaitable<Result<ServerPick>> resolve(const Lookup& lookup);
  std::optional<SocketAddr> random_backup() const;

  const Address address_;
  const std::optional<std::vector<std::uint16_t>> backup_ports_;
  const Clock clock_;

  // Capacity one: a pending send is a waiter, a buffered value is the holder.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;

  std::optional<SocketAddr> master_;
  std::optional<std::vector<SocketAddr>> backups_;
  std::optional<std::chrono::steady_clock::time_point> last_resolved_;
};

}  // namespace tarvonic::outbound
