#include "dravik/dns/transport/tls.hpp"

#include <boost/asio/write.hpp>

#include "dravik/dns/transport/tcp.hpp"
#include "dravik/dns/transport/tls_stream.hpp"

namespace tarvonic::dns::transport {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "dravik::dns::transport::tls";
}  // namespace

asio::awaitable<TransportResult<Message>> TlsTransport::exchange(const Message& message) {
  auto tls = co_await connect_tls(server_name_, addr_, interface_, trust_);
  if (!tls) co_return fail(tls.error());
  TV_TRACE(kTarget, "TLS stream connected");

  auto wire = message.encode();
  if (!wire) co_return fail(TransportError::proto(wire.error()));
  auto framed = frame_request(std::move(*wire));
  if (!framed) co_return fail(framed.error());
  TV_TRACE(kTarget, "Sending {} bytes of data to {} over TLS", framed->size(), addr_text(addr_));
  auto [wec, written] = co_await asio::async_write(tls->stream(), asio::buffer(*framed),
                                                   asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(TransportError::network(io_error(wec)));
  TV_TRACE(kTarget, "Wrote {} bytes", written);

  auto reply = co_await read_framed_response(tls->stream());
  if (!reply) co_return fail(reply.error());
  auto decoded = Message::decode(*reply);
  tls->close();
  if (!decoded) co_return fail(TransportError::proto(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace tarvonic::dns::transport
