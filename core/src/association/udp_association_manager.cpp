/*
 * Routes a client's datagrams to its association through a table keyed by source address, starting
 * an association when the lookup finds none. A payload is first charged to a byte budget shared by
 * the whole table, then copied and queued; a refusal at either step reaches the caller as an
 * error. Lookup, renewal and expiry all read the injected clock, so idle time is measured on one
 * scale.
 */
#include "association/udp_association_manager.hpp"

#include <vector>

#include "dravik-tracing/log.hpp"

namespace tarvonic::association {

// Only an absent limit takes a default (60 seconds, 4096 clients); a given zero is passed on as it
// is.
UdpAssociationManager::UdpAssociationManager(
    boost::asio::any_io_executor executor, std::optional<Clock::duration> idle_limit,
    std::optional<std::size_t> capacity, std::shared_ptr<const dispatcher::CoreContext> core,
    std::shared_ptr<dispatcher::Dispatcher> dispatcher, std::shared_ptr<UdpReplyWriter> writer,
    std::shared_ptr<KeepAliveChannel> keepalive, std::string_view inbound,
    std::function<Clock::time_point()> clock)
    : executor_(std::move(executor)),
      shared_{std::string(inbound),  std::move(core),
              std::move(dispatcher), std::move(writer),
              std::move(keepalive),  std::make_shared<QueueBudget>(kQueuedBytesLimit)},
      clock_(std::move(clock)),
      table_(idle_limit.value_or(kDefaultIdleLimit), capacity.value_or(kDefaultCapacity)) {}

Result<QueueItem> UdpAssociationManager::make_item(const Address& target,
                                                   std::span<const std::uint8_t> payload) {
  // Charging comes before the copy, so a refused payload is never copied.
  if (!shared_.budget->take(payload.size())) {
    return fail(ErrorKind::Other, std::string(kRelayChannelFull));
  }
  return QueueItem(target, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                   shared_.budget);
}

Result<void> UdpAssociationManager::send(const SocketAddr& source, const Address& target,
                                         std::span<const std::uint8_t> payload) {
  const auto now = clock_();
  if (UdpAssociation* found = table_.get(source, now)) {
    auto item = make_item(target, payload);
    if (!item) return std::unexpected(item.error());
    return found->try_send(std::move(*item));
  }
  UdpAssociation created = UdpAssociation::spawn(executor_, source, shared_);
  TV_DEBUG(kAssociationTarget, "created udp association for {}", to_string(source));
  auto item = make_item(target, payload);
  if (!item) return std::unexpected(item.error());
  // A failed first send returns before the insert, so `created` is dropped here and its destructor
  // cancels the task; the table gains only associations that took a datagram.
  if (auto queued = created.try_send(std::move(*item)); !queued) return queued;
  table_.insert(source, std::move(created), now);
  return {};
}

// The lookup itself does the renewing, so its result is not needed.
void UdpAssociationManager::keep_alive(const SocketAddr& source) { table_.get(source, clock_()); }

void UdpAssociationManager::clean_expired() { table_.remove_expired(clock_()); }

}  // namespace tarvonic::association
