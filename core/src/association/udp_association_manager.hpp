#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "association/idle_table.hpp"
#include "association/udp_association.hpp"
#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic::association {

inline constexpr std::chrono::seconds kDefaultIdleLimit{60};
// Without a configured capacity a table still holds at most this many clients: beyond it the
// least recently used association goes, so a flood of new source addresses cannot grow the table
// without bound.
inline constexpr std::size_t kDefaultCapacity = 4096;
// Client payload bytes queued in one table's associations at most.
inline constexpr std::size_t kQueuedBytesLimit = 64u << 20;

// One inbound's table of UDP associations, one per client source address. Owned and used by the
// inbound's task only; it never waits.
class UdpAssociationManager {
 public:
  using Clock = std::chrono::steady_clock;

  UdpAssociationManager(boost::asio::any_io_executor executor,
                        std::optional<Clock::duration> idle_limit,
                        std::optional<std::size_t> capacity,
                        std::shared_ptr<const dispatcher::CoreContext> core,
                        std::shared_ptr<dispatcher::Dispatcher> dispatcher,
                        std::shared_ptr<UdpReplyWriter> writer,
                        std::shared_ptr<KeepAliveChannel> keepalive, std::string_view inbound,
                        std::function<Clock::time_point()> clock = Clock::now);

  // Hands one client datagram to the client's association, starting one on its first datagram.
  Result<void> send(const SocketAddr& source, const Address& target,
                    std::span<const std::uint8_t> payload);
  // Renews the entry of an address read from the keep-alive channel, if it is still there.
  void keep_alive(const SocketAddr& source);
  void clean_expired();

  std::size_t size() const { return table_.size(); }
  bool contains(const SocketAddr& source) const { return table_.contains(source); }

 private:
  Result<QueueItem> make_item(const Address& target, std::span<const std::uint8_t> payload);

  boost::asio::any_io_executor executor_;
  AssociationShared shared_;
  std::function<Clock::time_point()> clock_;
  IdleTable<SocketAddr, UdpAssociation> table_;
};

}  // namespace tarvonic::association
