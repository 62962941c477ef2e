/*
 * Relays UDP for SOCKS5 clients over one socket: a receive loop strips each datagram's header and
 * hands the payload to an association manager, and replies get a header put back and leave from
 * the same socket. The socket is bound first; then the receive, expiry and keep-alive loops share
 * the manager on one strand. A datagram passes only while its source IP is registered, so a
 * client's control connection has to come first.
 */
#include "inbound/socks/socks5_udp.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "association/udp_association_manager.hpp"
#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "inbound/socks/socks5.hpp"
#include "transport/socks5/codec.hpp"

namespace tarvonic::inbound::socks {

namespace asio = boost::asio;
namespace s5 = transport::socks5;

namespace {

// Keeps a lasting socket error from turning the receive loop into a busy loop that logs without
// rest.
constexpr std::chrono::seconds kRecvErrorPause{1};
constexpr std::size_t kBadDatagramLines = 5;

using Manager = association::UdpAssociationManager;

// as_tuple makes a cancelled wait a plain early return instead of an exception.
awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Drops what it can't relay and returns nothing, so one bad datagram can't end the receive loop.
// `datagram` points into that loop's buffer and is valid only during this call.
void handle_datagram(Manager& manager, const SocksServer& server,
                     std::span<const std::uint8_t> datagram, const SocketAddr& client) {
  auto header = parse_udp_request_header(datagram);
  if (!header) {
    // Anyone can send these: a flood of them writes a few lines a second, not one each.
    static tracing::LineBudget budget(kBadDatagramLines, std::chrono::seconds(1));
    // The budget is one static for both kinds of fault, so the count in the note can mix fragments
    // with invalid packets.
    std::uint64_t held = 0;
    if (!budget.allow(held)) return;
    const std::string note = held == 0 ? "" : fmt::format(" ({} like it not logged)", held);
    if (header.error() == UdpHeaderFault::Fragmented) {
      TV_ERROR(kSocks5Target,
               "received UDP associate with frag != 0, which is not supported by shadowsocks{}",
               note);
    } else {
      TV_ERROR(kSocks5Target, "received invalid UDP associate packet: {}{}", escape_bytes(datagram),
               note);
    }
    return;
  }
  // An IPv4 target has a 10-byte header, so a 14-byte datagram leaves 4 bytes. A datagram that
  // ends with its header gives an empty payload, which is still passed on.
  auto payload = datagram.subspan(header->header_len);
  TV_TRACE(kSocks5Target, "UDP ASSOCIATE {} -> {}, {} bytes", to_string(client),
           header->target.to_string(), payload.size());
  // Only the IP is compared, because a client's UDP port differs from that of its TCP control
  // connection. Clients that share an address therefore share the permission.
  if (!server.associates->allowed(client.address())) {
    TV_DEBUG(kSocks5Target, "udp packet from {} dropped, no UDP ASSOCIATE from that address",
             to_string(client));
    return;
  }
  if (auto sent = manager.send(client, header->target, payload); !sent) {
    TV_DEBUG(kSocks5Target, "udp packet from {} relay {} bytes failed, error: {}",
             to_string(client), datagram.size(), sent.error().text());
  }
}

awaitable<void> receive_loop(std::shared_ptr<udp::socket> socket, Manager& manager,
                             const SocksServer& server) {
  // Reused for each receive. The header counts too: with an IPv4 target 2038 of the 2048 bytes are
  // left for payload.
  std::vector<std::uint8_t> buf(kUdpRecvBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    // Cancelling or closing the socket ends the loop here; after any other error it pauses and
    // tries again.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      TV_ERROR(kSocks5Target, "udp server recv_from failed with error: {}",
               Error::from_code(ec).text());
      co_await pause(kRecvErrorPause);
      continue;
    }
    handle_datagram(manager, server, std::span(buf).first(n), from_udp(from));
  }
}

// Sweeps once at the start and then every `period`, which `serve` sets to the expiry time. With 60
// seconds, an association idle for 59 at one sweep is looked at again here when it reaches about
// 119.
awaitable<void> clean_loop(Manager& manager, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    manager.clean_expired();
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Turns each client address from the channel into a call on this strand, so the sender need not
// touch the table itself.
awaitable<void> keepalive_loop(association::KeepAliveChannel& channel, Manager& manager) {
  for (;;) {
    auto [ec, client] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    manager.keep_alive(client);
  }
}

// All three loops run on one strand, so the table needs no lock.
awaitable<Result<void>> serve(std::shared_ptr<const SocksServer> server,
                              std::shared_ptr<udp::socket> socket) {
  using namespace asio::experimental::awaitable_operators;
  // This is the strand made in `run`; the channel and the manager are built on it as well.
  auto ex = co_await asio::this_coro::executor;
  const auto& dispatcher = server->dispatcher;
  auto keepalive =
      std::make_shared<association::KeepAliveChannel>(ex, association::kKeepAliveCapacity);
  auto expiry = server->udp_expiry.value_or(kUdpDefaultExpiry);
  // The loops hold plain references to this local, so it must stay in the frame until all three
  // have finished.
  Manager manager(ex, std::chrono::steady_clock::duration(expiry), server->udp_capacity,
                  dispatcher->core(), dispatcher, std::make_shared<Socks5UdpReplyWriter>(socket),
                  keepalive, association::kSocks5Inbound);
  // With && a loop that returns leaves the others running, while one that throws cancels them.
  // Cancelling `serve` reaches all three.
  co_await (receive_loop(socket, manager, *server) && clean_loop(manager, expiry) &&
            keepalive_loop(*keepalive, manager));
  co_return Result<void>{};
}

}  // namespace

std::expected<UdpRequestHeader, UdpHeaderFault> parse_udp_request_header(
    std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 3) return std::unexpected(UdpHeaderFault::Invalid);
  // A three-byte datagram leaves an empty span here, which is refused as Invalid. Since the
  // address is read before FRAG, a fragment with an unreadable address is Invalid too, not
  // Fragmented.
  auto address = s5::parse_address(datagram.subspan(3));
  if (!address) return std::unexpected(UdpHeaderFault::Invalid);
  if (datagram[2] != 0) return std::unexpected(UdpHeaderFault::Fragmented);
  // For an IPv4 target this is 3 + 7: one type byte, four address bytes and two port bytes.
  return UdpRequestHeader{std::move(address->first), 3 + address->second};
}

Result<std::vector<std::uint8_t>> build_udp_reply(const Address& source,
                                                  std::span<const std::uint8_t> data) {
  const Address from = source.is_socket() ? Address(unmap_v4(source.socket_addr())) : source;
  // SOCKS5 stores a domain's length in one byte, so a name over 255 bytes has no valid form.
  if (!from.socks5_fits()) return fail(s5::domain_too_long_error(from));
  std::vector<std::uint8_t> out;
  out.reserve(3 + s5::address_serialized_len(from) + data.size());
  out.insert(out.end(), {0, 0, 0});
  s5::write_address(from, out);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string escape_bytes(std::span<const std::uint8_t> bytes, std::size_t shown) {
  std::string out = "b\"";
  // `first` requires a count within the span, hence the min for input shorter than `shown`.
  for (std::uint8_t b : bytes.first(std::min(shown, bytes.size()))) {
    switch (b) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out.push_back(static_cast<char>(b));
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  if (bytes.size() > shown) out += fmt::format(" ... ({} bytes in all)", bytes.size());
  return out;
}

// Never suspends; it is a coroutine because the interface asks for one.
awaitable<Result<void>> Socks5UdpReplyWriter::send_to(std::span<const std::uint8_t> data,
                                                      const Address& from, const SocketAddr& to) {
  auto buf = build_udp_reply(from, data);
  if (!buf) co_return std::unexpected(buf.error());
  auto dest = to_udp(to);
  // A plain non-blocking send: associations on other strands write here while the relay
  // receives, and a full send buffer loses the reply as the network would.
  ssize_t n = ::sendto(socket_->native_handle(), buf->data(), buf->size(), MSG_DONTWAIT,
                       dest.data(), static_cast<socklen_t>(dest.size()));
  // A full send buffer shows up here as EAGAIN and is returned like any other error.
  if (n < 0) co_return fail(Error::from_errno(errno));
  co_return Result<void>{};
}

awaitable<Result<void>> Socks5UdpServer::run(std::shared_ptr<const SocksServer> server,
                                             app::ServerAddr listen) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Capturing by reference works because the bind is awaited in this same frame.
  std::function<Result<udp::socket>(const SocketAddr&)> bind = [&](const SocketAddr& a) {
    return listener::bind_udp_socket(strand, a, server->options);
  };
  auto bound = co_await listener::bind_listen_addr<udp::socket>(
      listen, *server->dispatcher->core()->context, bind);
  if (!bound) co_return std::unexpected(bound.error());
  boost::system::error_code ec;
  // Asks the socket, so the log names the address really bound, not the one configured.
  auto local = bound->local_endpoint(ec);
  if (ec) co_return fail(Error::from_code(ec));
  TV_INFO(kSocks5Target, "tarvonic socks5 UDP listening on {}", to_string(from_udp(local)));
  // Shared because both the receive loop and the reply writer keep the socket alive.
  auto socket = std::make_shared<udp::socket>(std::move(*bound));
  co_return co_await asio::co_spawn(strand, serve(server, socket), asio::use_awaitable);
}

}  // namespace tarvonic::inbound::socks
