#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "association/udp_reply_writer.hpp"
#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic::dispatcher {
struct CoreContext;
class Dispatcher;
}  // namespace tarvonic::dispatcher

namespace tarvonic::association {

inline constexpr const char* kAssociationTarget = "tarvonic::association";
inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kReplyBufferSize = 2048;
inline constexpr std::chrono::seconds kKeepAlivePeriod{1};
inline constexpr std::string_view kRelayChannelFull = "udp relay channel full";

// Inbound names written into the sessions of each UDP inbound.
inline constexpr std::string_view kTunInbound = "TUN";
inline constexpr std::string_view kSocks5Inbound = "SOCKS5";
inline constexpr std::string_view kTproxyInbound = "TProxy";

// Client addresses whose association has seen replies; the inbound renews their table entries.
using KeepAliveChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SocketAddr)>;
inline constexpr std::size_t kKeepAliveCapacity = 64;

// Bytes of client payload waiting in the queues of one table, so that a flood of clients whose
// outbounds are slow to open cannot hold memory without bound.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One client datagram waiting for its association: the target as the client gave it and an
// owned copy of the payload, counted against the budget until the item is gone.
class QueueItem {
 public:
  QueueItem() = default;
  QueueItem(Address target, std::vector<std::uint8_t> payload, std::shared_ptr<QueueBudget> budget);
  QueueItem(QueueItem&& other) noexcept = default;
  QueueItem& operator=(QueueItem&& other) noexcept;
  ~QueueItem();

  Address target;
  std::vector<std::uint8_t> payload;

 private:
  std::shared_ptr<QueueBudget> budget_;
};

// What every association of one table shares.
struct AssociationShared {
  std::string inbound;
  std::shared_ptr<const dispatcher::CoreContext> core;
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  std::shared_ptr<UdpReplyWriter> writer;
  std::shared_ptr<KeepAliveChannel> keepalive;
  std::shared_ptr<QueueBudget> budget;
};

// The table's handle of one running association task. Dropping it cancels the task wherever it
// waits; the task then writes its closing line and releases its outbound socket.
class UdpAssociation {
 public:
  // Starts the task for the client `source`.
  static UdpAssociation spawn(boost::asio::any_io_executor executor, SocketAddr source,
                              AssociationShared shared);

  UdpAssociation(UdpAssociation&&) noexcept = default;
  UdpAssociation& operator=(UdpAssociation&& other) noexcept;
  ~UdpAssociation();

  // Queues one datagram without waiting; a full or closed queue is "udp relay channel full".
  Result<void> try_send(QueueItem item);

  struct State;

 private:
  explicit UdpAssociation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void stop();

  std::shared_ptr<State> state_;
};

}  // namespace tarvonic::association
