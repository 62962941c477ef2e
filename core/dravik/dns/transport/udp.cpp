/*
 * Sends one DNS query as a UDP datagram and waits for the datagram that answers it. connect_udp
 * prepares a socket that is bound, tied to an interface if one is named, and connected; exchange()
 * then sends the encoded message and reads until a reply passes the length, id, decoding and
 * question checks. A matching reply with the truncated flag is thrown away and the same message
 * goes out again through TcpTransport.
 */
#include "dravik/dns/transport/udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravik-tracing/log.hpp"
#include "dravik/dns/transport/tcp.hpp"
#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/net/sys.hpp"

namespace tarvonic::dns::transport {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::string_view kTarget = "dravik::dns::transport::udp";
// Id, flags and the four section counts.
constexpr std::size_t kHeaderLen = 12;
}  // namespace

Result<udp::socket> connect_udp(asio::any_io_executor ex, const SocketAddr& server,
                                const net::SocketOptions& options) {
  const bool v6 = server.address().is_v6();
  const auto family = v6 ? net::Family::V6 : net::Family::V4;
  auto fd = net::open_socket(family, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  // Ownership of the descriptor moves here: if assign fails it must be closed by hand, and
  // afterwards the socket's destructor closes it on each early return.
  socket.assign(v6 ? udp::v6() : udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(io_error(ec));
  }
  if (v6) {
    auto bound = net::bind_dual_stack(*fd, asio::ip::address_v6::any(), 0, false);
    if (!bound) return fail(bound.error());
  } else {
    // Port 0 lets the kernel choose a free local port.
    socket.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return fail(io_error(ec));
  }
  if (auto name = options.interface ? options.interface->get() : std::nullopt) {
    // Done before connect, so that the route to the server is chosen with the interface already
    // set.
    if (auto r = net::bind_to_interface(*fd, *name, family); !r) return fail(r.error());
  }
  socket.connect(udp::endpoint(server.address(), server.port()), ec);
  if (ec) return fail(io_error(ec));
  return socket;
}

bool reply_matches(const Message& query, const Message& reply) {
  if (reply.header.id != query.header.id) return false;
  // Equal counts are what make indexing both lists in the loop below valid; questions are compared
  // in order, pair by pair.
  if (reply.queries.size() != query.queries.size()) return false;
  for (std::size_t i = 0; i < query.queries.size(); ++i) {
    const Query& q = query.queries[i];
    const Query& r = reply.queries[i];
    if (!q.name.eq_ignore_case(r.name) || q.type != r.type || q.dns_class != r.dns_class) {
      return false;
    }
  }
  return true;
}

asio::awaitable<TransportResult<Message>> UdpTransport::exchange(const Message& message) {
  auto socket = connect_udp(co_await asio::this_coro::executor, addr_, socket_options(interface_));
  if (!socket) co_return fail(TransportError::network(socket.error()));
  TV_TRACE(kTarget, "UDP socket connected");

  auto wire = message.encode();
  // A message that cannot be encoded ends the exchange as a ProtoError before anything is sent.
  if (!wire) co_return fail(TransportError::proto(wire.error()));
  TV_TRACE(kTarget, "Sending {} bytes of data to {} over UDP", wire->size(), addr_text(addr_));
  auto [sec, sent] = co_await socket->async_send(asio::buffer(*wire), use_checked);
  if (sec) co_return fail(TransportError::network(io_error(sec)));
  TV_TRACE(kTarget, "Wrote {} bytes", sent);

  // The connected socket admits only the server's address and port, but anyone can forge
  // those: a datagram that does not answer this query is dropped and the wait goes on, to the
  // caller's limit.
  std::array<std::uint8_t, kUdpReplyBuffer> buf{};
  for (;;) {
    auto [rec, received] = co_await socket->async_receive(asio::buffer(buf), use_checked);
    // A socket error ends the wait, unlike a bad datagram: an ICMP port unreachable, for example,
    // comes back on a connected socket as a refused connection.
    if (rec) co_return fail(TransportError::network(io_error(rec)));
    TV_TRACE(kTarget, "Received {} bytes of data", received);
    // The buffer is reused between rounds, so a shorter datagram would leave bytes of an earlier
    // one where the id is read.
    if (received < kHeaderLen) {
      TV_DEBUG(kTarget, "ignoring a UDP reply from {} shorter than a header", addr_text(addr_));
      continue;
    }
    // The id is in network byte order: bytes 0x12 0x34 give 0x1234. Testing it first spares
    // decoding datagrams with another id.
    if ((buf[0] << 8 | buf[1]) != message.header.id) {
      TV_DEBUG(kTarget, "ignoring a UDP reply from {} with a foreign message id", addr_text(addr_));
      continue;
    }
    auto reply = Message::decode(std::span<const std::uint8_t>(buf.data(), received));
    if (!reply) {
      TV_DEBUG(kTarget, "ignoring a UDP reply from {} that does not decode: {}", addr_text(addr_),
               reply.error().text());
      continue;
    }
    if (!reply_matches(message, *reply)) {
      TV_DEBUG(kTarget, "ignoring a UDP reply from {} for another question", addr_text(addr_));
      continue;
    }
    // The flag is looked at after the match, so a stray datagram cannot trigger the TCP retry.
    if (!reply->header.truncated) co_return std::move(*reply);
    // The whole answer did not fit: ask the same server again over TCP.
    TV_DEBUG(kTarget, "UDP reply from {} is truncated, asking again over TCP", addr_text(addr_));
    break;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  TcpTransport tcp(interface_, addr_);
  co_return co_await tcp.exchange(message);
}

}  // namespace tarvonic::dns::transport
