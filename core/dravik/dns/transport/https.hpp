#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/transport.hpp"

namespace tarvonic::dns::transport {

inline constexpr std::string_view kDohUserAgent = "marlune/0.0.0";
// The whole response, head and body, must fit in this many bytes.
inline constexpr std::size_t kHttpsResponseBuffer = 4096;
inline constexpr std::size_t kMaxResponseHeaders = 16;

// DNS over HTTPS: one HTTP/1.1 POST of the wire-format message per fresh TLS connection.
class HttpsTransport : public DnsTransport {
 public:
  HttpsTransport(std::string path, std::optional<std::string> hostname,
                 std::optional<std::string> interface, SocketAddr addr, TlsTrust trust = {})
      : path_(std::move(path)),
        hostname_(std::move(hostname)),
        interface_(std::move(interface)),
        addr_(addr),
        trust_(std::move(trust)) {}

  boost::asio::awaitable<TransportResult<Message>> exchange(const Message& message) override;

 private:
  std::string path_;
  std::optional<std::string> hostname_;
  std::optional<std::string> interface_;
  SocketAddr addr_;
  TlsTrust trust_;
};

// The request head and body as one buffer.
std::vector<std::uint8_t> build_doh_request(std::string_view path, std::string_view host,
                                            const std::vector<std::uint8_t>& body);

// A parsed response head.
struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::optional<std::uint64_t> content_length;
};

// Parses a complete head (status line, headers, the empty line). Failures carry the head
// parser's message ("too many headers", "invalid header name", ...).
TransportResult<ResponseHead> parse_response_head(std::string_view head);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tarvonic::dns::transport
