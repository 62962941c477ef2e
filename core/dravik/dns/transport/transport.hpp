#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "dravik/dns/message.hpp"
#include "dravik/net/socket_options.hpp"

namespace tarvonic::dns::transport {

enum class TransportErrorKind : std::uint8_t {
  NetworkError,
  ProtoError,
  WrongHttpStatus,
  WireError,
  TlsError,
  HttpError,
};

// The failure of one exchange with a name server.
class TransportError {
 public:
  // A system I/O error; its text is the I/O error's own.
  static TransportError network(Error io);
  // An error of the DNS message codec.
  static TransportError proto(Error codec);
  static TransportError wrong_http_status(std::uint16_t status);
  static TransportError wire();
  // A failed TLS handshake: the TLS library's status code and its message (may be empty).
  static TransportError tls(std::int32_t code, std::string message);
  // A head-parser failure by its message ("too many headers", ...).
  static TransportError http(std::string message);

  TransportErrorKind kind() const { return kind_; }
  // The display text.
  std::string text() const;
  // The kind's name with the payload: "NetworkError(...)", "WireError".
  std::string debug() const;
  // The I/O or codec error carried by NetworkError and ProtoError, else nullptr.
  const Error* inner() const;
  std::uint16_t http_status() const { return status_; }
  std::int32_t tls_code() const { return tls_code_; }

  // As the core's error value; NetworkError and ProtoError give the error they carry.
  Error to_error() const;

 private:
  explicit TransportError(TransportErrorKind kind) : kind_(kind) {}

  TransportErrorKind kind_;
  std::optional<Error> inner_;
  std::uint16_t status_ = 0;
  std::int32_t tls_code_ = 0;
  std::string message_;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

inline std::unexpected<TransportError> fail(TransportError error) {
  return std::unexpected<TransportError>(std::move(error));
}

// One exchange with one name server; an object serves exactly one exchange.
class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // The reply to `message` as the server sent it; the caller keeps `message` alive meanwhile.
  virtual boost::asio::awaitable<TransportResult<Message>> exchange(const Message& message) = 0;
};

// Trust settings of the TLS transports: empty means the system trust store. Tests point
// `ca_file` at their own CA.
struct TlsTrust {
  std::optional<std::filesystem::path> ca_file;
};

// The options of one exchange's connection: only the interface, in a holder of its own.
net::SocketOptions socket_options(const std::optional<std::string>& interface);

// An Asio error as the core's error value, with the system's own text.
Error io_error(const boost::system::error_code& ec);

// "192.0.2.1:53", "[2001:db8::1]:53".
std::string addr_text(const boost::asio::ip::tcp::endpoint& addr);

// An IP address as the TLS name and HTTP host: dotted or compressed, no brackets.
std::string ip_text(const boost::asio::ip::address& addr);

}  // namespace tarvonic::dns::transport
