/*
 * Carries one DNS message to a fixed name server over UDP, TCP, TLS or HTTPS. exchange puts a time
 * limit around exchange_without_limit, which reads the interface name, has make_transport build
 * the transport and awaits its reply. The transport is a local of that coroutine, so it is
 * destroyed with the exchange. The coroutines hold the client and the message by reference, so
 * both must stay alive until the awaitable has finished.
 */
#include "dravik/dns/client.hpp"

#include <fmt/format.h>

#include "dravik/dns/transport/https.hpp"
#include "dravik/dns/transport/tcp.hpp"
#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/dns/transport/tls.hpp"
#include "dravik/dns/transport/udp.hpp"

namespace tarvonic::dns {

namespace asio = boost::asio;

DnsClient::DnsClient(NameServer server, net::InterfaceHolder interface, transport::TlsTrust trust)
    : server_(std::move(server)), interface_(std::move(interface)), trust_(std::move(trust)) {}

std::unique_ptr<transport::DnsTransport> DnsClient::make_transport(
    std::optional<std::string> interface) const {
  switch (server_.protocol) {
    case NameServerProtocol::Udp:
      return std::make_unique<transport::UdpTransport>(std::move(interface), server_.addr);
    case NameServerProtocol::Tcp:
      return std::make_unique<transport::TcpTransport>(std::move(interface), server_.addr);
    case NameServerProtocol::Tls:
      return std::make_unique<transport::TlsTransport>(server_.hostname, std::move(interface),
                                                       server_.addr, trust_);
    case NameServerProtocol::Https:
      return std::make_unique<transport::HttpsTransport>(
          server_.path, server_.hostname, std::move(interface), server_.addr, trust_);
  }
  // Reached only when the protocol holds a value outside the four cases, since each of them
  // returns.
  return std::make_unique<transport::UdpTransport>(std::move(interface), server_.addr);
}

asio::awaitable<Result<Message>> DnsClient::exchange_without_limit(const Message& message) const {
  // A reload replaces the name for exchanges that start later, never for one under way.
  auto interface = interface_ ? interface_->get() : std::nullopt;
  // With a null holder the transport gets nullopt as its interface.
  auto transport = make_transport(std::move(interface));
  auto reply = co_await transport->exchange(message);
  if (!reply) {
    co_return fail(Error(ErrorKind::Other, std::string(kSendFailed), reply.error().to_error()));
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<Message>> DnsClient::exchange(const Message& message,
                                                     std::chrono::nanoseconds limit) const {
  auto reply = co_await transport::run_with_limit(exchange_without_limit(message), limit);
  // An empty outer reply is reported as the timeout. A transport failure sits in the inner Result
  // and leaves through the last line unchanged, so callers can tell the two errors apart.
  if (!reply) {
    co_return fail(ErrorKind::TimedOut,
                   fmt::format("{} {}", kSendTimeout, transport::duration_text(limit)));
  }
  co_return std::move(*reply);
}

}  // namespace tarvonic::dns
