/*
 * Sends and receives datagrams on one UDP socket whose two halves share a table of resolved
 * domains. The send half fills the table when a domain is first used as a target. The receive half
 * searches it by the sender's address, so a reply is reported under the domain that the caller
 * sent to. Senders that match no entry are reported by their plain address.
 */
#include "outbound/direct/direct_datagram.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/context.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound::direct {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kLog = "tarvonic::proxy::direct::datagram";

// A dual-stack IPv6 socket sees IPv4 peers as mapped addresses; callers see plain IPv4.
SocketAddr from_wire(const udp::endpoint& source) { return unmap_v4(from_udp(source)); }

class RecvHalf final : public OutboundDatagramRecvHalf {
 public:
  explicit RecvHalf(std::shared_ptr<DirectDatagram::Shared> shared) : shared_(std::move(shared)) {}

  awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    udp::endpoint source;
    auto [ec, n] = co_await shared_->socket.async_receive_from(
        asio::buffer(buf.data(), buf.size()), source, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    const SocketAddr from = from_wire(source);
    std::optional<std::pair<std::string, Address>> mapped;
    {
      std::lock_guard lock(shared_->mutex);
      // The table is keyed by the domain's text, so finding an address means walking through it.
      // If two domains resolved to the same address and port, whichever comes first in the map's
      // unspecified order names the reply.
      for (const auto& [key, m] : shared_->resolved) {
        if (m.addr == from) {
          mapped.emplace(key, m.domain);
          break;
        }
      }
    }
    if (mapped) {
      TV_DEBUG(kLog, "mapped addr: {} -> {}", to_string(from), mapped->first);
      co_return std::pair{n, std::move(mapped->second)};
    }
    co_return std::pair{n, Address(from)};
  }

 private:
  std::shared_ptr<DirectDatagram::Shared> shared_;
};

class SendHalf final : public OutboundDatagramSendHalf {
 public:
  explicit SendHalf(std::shared_ptr<DirectDatagram::Shared> shared) : shared_(std::move(shared)) {}

  awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                         const Address& target) override {
    SocketAddr dest;
    if (target.is_socket()) {
      dest = target.socket_addr();
    } else {
      auto resolved = co_await resolve(target);
      if (!resolved) co_return fail(resolved.error());
      dest = *resolved;
    }
    auto [ec, n] = co_await shared_->socket.async_send_to(
        asio::buffer(buf.data(), buf.size()), to_udp(dest), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }

  // The socket stays open, because the receive half still reads from it.
  awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  awaitable<Result<SocketAddr>> resolve(const Address& target) {
    const auto& domain = target.domain();
    const std::string key = target.to_string();
    std::optional<SocketAddr> known;
    {
      // The lock ends with this block, since the lookup below suspends the coroutine and a held
      // mutex would block the receive half meanwhile.
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->resolved.find(key); it != shared_->resolved.end()) {
        known = it->second.addr;
      }
    }
    if (!known) {
      auto answer = co_await shared_->context->resolve(domain.host, domain.port);
      if (!answer) co_return fail(answer.error());
      if (answer->empty()) {
        co_return fail(ErrorKind::Other, fmt::format("dns resolve {} empty address", domain.host));
      }
      known = answer->back();
      std::lock_guard lock(shared_->mutex);
      // Failed and empty answers have returned by now, so the next datagram to such a domain asks
      // again. If two sends miss at the same time, both look up and the later entry replaces the
      // earlier one.
      shared_->resolved.insert_or_assign(key, DirectDatagram::Shared::Mapping{*known, target});
    }
    TV_DEBUG(kLog, "mapped domain: {} -> {}", key, to_string(*known));
    co_return *known;
  }

  std::shared_ptr<DirectDatagram::Shared> shared_;
};

}  // namespace

DirectDatagram::DirectDatagram(udp::socket socket, std::shared_ptr<const Context> context)
    : shared_(std::make_shared<Shared>(std::move(socket), std::move(context))) {}

DatagramHalves DirectDatagram::split() && {
  // Both halves copy the pointer, so they keep the socket alive after this object is gone.
  return DatagramHalves{std::make_unique<RecvHalf>(shared_), std::make_unique<SendHalf>(shared_)};
}

}  // namespace tarvonic::outbound::direct
