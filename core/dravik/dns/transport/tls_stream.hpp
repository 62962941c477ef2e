#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/transport.hpp"

namespace tarvonic::dns::transport {

// Where the system keeps its trusted roots.
inline constexpr std::string_view kSystemTrustDir = "/etc/ssl/certs";

// A client TLS connection with the context it was made from; closing it closes the socket.
class TlsStream {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  TlsStream(std::unique_ptr<boost::asio::ssl::context> context, std::unique_ptr<Stream> stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}

  Stream& stream() { return *stream_; }
  void close();

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::unique_ptr<Stream> stream_;
};

// The name a TLS handshake verifies: the server name when given, else the address's text.
std::string handshake_name(const std::optional<std::string>& server_name, const SocketAddr& addr);

// A TCP connection to `addr` (tied to the interface when named) with a verified TLS client
// handshake: the certificate must chain to a trusted root and be valid for the handshake name.
boost::asio::awaitable<TransportResult<TlsStream>> connect_tls(
    std::optional<std::string> server_name, SocketAddr addr, std::optional<std::string> interface,
    TlsTrust trust);

}  // namespace tarvonic::dns::transport
