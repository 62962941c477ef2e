#include "dravik/dns/transport/tcp.hpp"

#include <boost/asio/write.hpp>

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
  framed.push_back(static_cast<std::uint8_t>(encoded.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(encoded.size() & 0xff));
  framed.insert(framed.end(), encoded.begin(), encoded.end());
  return framed;
}

asio::awaitable<TransportResult<Message>> TcpTransport::exchange(const Message& message) {
  auto stream = co_await net::connect_tcp(addr_, socket_options(interface_));
  if (!stream) co_return fail(TransportError::network(stream.error()));
  TV_TRACE(kTarget, "TCP stream connected");

  auto wire = message.encode();
  if (!wire) co_return fail(TransportError::proto(wire.error()));
  auto framed = frame_request(std::move(*wire));
  if (!framed) co_return fail(framed.error());
  TV_TRACE(kTarget, "Sending {} bytes of data to {} over TCP", framed->size(), addr_text(addr_));
  // The whole request in one operation: a short write would leave the server waiting.
  auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(*framed),
                                                   asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(TransportError::network(io_error(wec)));
  TV_TRACE(kTarget, "Wrote {} bytes", written);

  auto reply = co_await read_framed_response(*stream);
  boost::system::error_code ignored;
  stream->close(ignored);
  if (!reply) co_return fail(reply.error());
  auto decoded = Message::decode(*reply);
  if (!decoded) co_return fail(TransportError::proto(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace tarvonic::dns::transport
