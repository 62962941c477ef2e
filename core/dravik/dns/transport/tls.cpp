/*
 * Carries one DNS query over TLS: it opens a new verified connection, runs one framed exchange on
 * it and closes it whether or not a reply came, so no connection outlives a call.
 */
#include "dravik/dns/transport/tls.hpp"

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

  auto reply = co_await exchange_framed(tls->stream(), message, kTarget, "TLS", addr_);
  tls->close();
  co_return reply;
}

}  // namespace tarvonic::dns::transport
