/*
 * Runs a DNS exchange over a fresh TCP connection: it connects, leaves the query and reply to the
 * shared exchange_framed, then closes. That helper in turn calls frame_request to put the length
 * prefix on the encoded query.
 */
#include "dravik/dns/transport/tcp.hpp"

#include "dravik/net/tcp.hpp"

namespace tarvonic::dns::transport {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "dravik::dns::transport::tcp";
}  // namespace

TransportResult<std::vector<std::uint8_t>> frame_request(std::vector<std::uint8_t> encoded) {
  if (encoded.size() > kMaxMessageLen) {
    return fail(
        TransportError::network(Error(ErrorKind::InvalidInput, std::string(kRequestTooLong))));
  }
  std::vector<std::uint8_t> framed;
  framed.reserve(encoded.size() + 2);
  // High byte first: 300 bytes give 0x01, 0x2c. The size check above keeps the shift within one
  // byte.
  framed.push_back(static_cast<std::uint8_t>(encoded.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(encoded.size() & 0xff));
  framed.insert(framed.end(), encoded.begin(), encoded.end());
  return framed;
}

asio::awaitable<TransportResult<Message>> TcpTransport::exchange(const Message& message) {
  auto stream = co_await net::connect_tcp(addr_, socket_options(interface_));
  if (!stream) co_return fail(TransportError::network(stream.error()));
  TV_TRACE(kTarget, "TCP stream connected");

  auto reply = co_await exchange_framed(*stream, message, kTarget, "TCP", addr_);
  boost::system::error_code ignored;
  // Reached on success and failure alike; a close error must not replace the reply.
  stream->close(ignored);
  co_return reply;
}

}  // namespace tarvonic::dns::transport
