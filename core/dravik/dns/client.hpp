#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "dravik/dns/message.hpp"
#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/transport.hpp"
#include "dravik/net/socket_options.hpp"

namespace tarvonic::dns {

inline constexpr std::string_view kSendFailed = "sending DNS request failed";
inline constexpr std::string_view kSendTimeout = "sending DNS request timeout";

// Sends one DNS message to one name server and gives its reply. Every exchange builds a fresh
// transport with its own socket; nothing is pooled, cached or retried here.
class DnsClient {
 public:
  // `interface` is the holder of the outbound interface name shared with the rest of the core;
  // it is read once at the start of every exchange.
  DnsClient(NameServer server, net::InterfaceHolder interface, transport::TlsTrust trust = {});

  // The reply, or kSendFailed with the transport's error as cause.
  boost::asio::awaitable<Result<Message>> exchange_without_limit(const Message& message) const;
  // As above under `limit`; past it the exchange is abandoned (its socket closed) and the error
  // is "sending DNS request timeout <limit>".
  boost::asio::awaitable<Result<Message>> exchange(const Message& message,
                                                   std::chrono::nanoseconds limit) const;

  const NameServer& server() const { return server_; }

  // The transport the server's protocol asks for.
  std::unique_ptr<transport::DnsTransport> make_transport(
      std::optional<std::string> interface) const;

 private:
  NameServer server_;
  net::InterfaceHolder interface_;
  transport::TlsTrust trust_;
};

}  // namespace tarvonic::dns
