#pragma once

#include <optional>
#include <string>

#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/transport.hpp"

namespace tarvonic::dns::transport {

// DNS over TLS: the TCP framing inside a fresh, verified TLS connection per exchange.
class TlsTransport : public DnsTransport {
 public:
  TlsTransport(std::optional<std::string> server_name, std::optional<std::string> interface,
               SocketAddr addr, TlsTrust trust = {})
      : server_name_(std::move(server_name)),
        interface_(std::move(interface)),
        addr_(addr),
        trust_(std::move(trust)) {}

  boost::asio::awaitable<TransportResult<Message>> exchange(const Message& message) override;

 private:
  std::optional<std::string> server_name_;
  std::optional<std::string> interface_;
  SocketAddr addr_;
  TlsTrust trust_;
};

}  // namespace tarvonic::dns::transport
