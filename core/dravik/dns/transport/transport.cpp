/*
 * Builds the error values of the DNS transports, renders them as text and converts them to the
 * core's Error, next to small helpers for socket options and address text. A TransportError is
 * made by a factory that fills in the fields its kind uses, and text(), debug() and to_error()
 * then switch on that kind to read them back. Asio failures pass through io_error first and are
 * then wrapped by network().
 */
#include "dravik/dns/transport/transport.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

namespace tarvonic::dns::transport {

namespace {
constexpr std::string_view kWrongStatus =
    "the http response code was something other than 200 OK, received code: ";
constexpr std::string_view kWire = "couldn't parse response correctly from DNS wireformat";

std::string_view kind_debug_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::NetworkError:
      return "NetworkError";
    case TransportErrorKind::ProtoError:
      return "ProtoError";
    case TransportErrorKind::WrongHttpStatus:
      return "WrongHttpStatus";
    case TransportErrorKind::WireError:
      return "WireError";
    case TransportErrorKind::TlsError:
      return "TlsError";
    case TransportErrorKind::HttpError:
      return "HttpError";
  }
  return "NetworkError";
}
}  // namespace

// network() and proto() must set inner_: text(), debug() and to_error() dereference it for these
// two kinds without testing it.
TransportError TransportError::network(Error io) {
  TransportError e(TransportErrorKind::NetworkError);
  e.inner_ = std::move(io);
  return e;
}

TransportError TransportError::proto(Error codec) {
  TransportError e(TransportErrorKind::ProtoError);
  e.inner_ = std::move(codec);
  return e;
}

TransportError TransportError::wrong_http_status(std::uint16_t status) {
  TransportError e(TransportErrorKind::WrongHttpStatus);
  e.status_ = status;
  return e;
}

TransportError TransportError::wire() { return TransportError(TransportErrorKind::WireError); }

TransportError TransportError::tls(std::int32_t code, std::string message) {
  TransportError e(TransportErrorKind::TlsError);
  e.tls_code_ = code;
  e.message_ = std::move(message);
  return e;
}

TransportError TransportError::http(std::string message) {
  TransportError e(TransportErrorKind::HttpError);
  e.message_ = std::move(message);
  return e;
}

std::string TransportError::text() const {
  switch (kind_) {
    case TransportErrorKind::NetworkError:
    case TransportErrorKind::ProtoError:
      return inner_->text();
    case TransportErrorKind::WrongHttpStatus:
      return fmt::format("{}{}", kWrongStatus, status_);
    case TransportErrorKind::WireError:
      return std::string(kWire);
    case TransportErrorKind::TlsError:
      // A non-empty message is shown without the code; tls(5, "") reads "error code 5".
      return message_.empty() ? fmt::format("error code {}", tls_code_) : message_;
    case TransportErrorKind::HttpError:
      return message_;
  }
  return {};
}

std::string TransportError::debug() const {
  auto name = kind_debug_name(kind_);
  switch (kind_) {
    case TransportErrorKind::NetworkError:
    case TransportErrorKind::ProtoError:
      return fmt::format("{}(Error {{ kind: \"{}\", text: \"{}\" }})", name,
                         kind_name(inner_->kind()), inner_->chain_text());
    case TransportErrorKind::WrongHttpStatus:
      return fmt::format("{}({})", name, status_);
    case TransportErrorKind::WireError:
      return std::string(name);
    case TransportErrorKind::TlsError:
      // Prints the code and leaves the message out, the reverse of what text() prefers.
      return fmt::format("{}({})", name, tls_code_);
    case TransportErrorKind::HttpError:
      return fmt::format("{}(\"{}\")", name, message_);
  }
  return std::string(name);
}

const Error* TransportError::inner() const { return inner_ ? &*inner_ : nullptr; }

Error TransportError::to_error() const {
  switch (kind_) {
    case TransportErrorKind::NetworkError:
    case TransportErrorKind::ProtoError:
      // Handing back the carried error keeps its own ErrorKind; the kinds below carry none, so
      // they get a fixed one and their display text.
      return *inner_;
    case TransportErrorKind::WrongHttpStatus:
    case TransportErrorKind::WireError:
    case TransportErrorKind::HttpError:
      return Error(ErrorKind::InvalidData, text());
    case TransportErrorKind::TlsError:
      return Error(ErrorKind::Other, text());
  }
  return Error(ErrorKind::Other, text());
}

net::SocketOptions socket_options(const std::optional<std::string>& interface) {
  net::SocketOptions options;
  // The holder is made even when no interface is named, so a reader has to test the optional
  // inside it as well as the pointer, as connect_udp does.
  options.interface = std::make_shared<net::InterfaceName>(interface);
  return options;
}

Error io_error(const boost::system::error_code& ec) {
  // Codes of these two categories are errno values here. Other categories number their codes in
  // their own way, and passing those to kind_from_errno would give an unrelated kind.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error(kind_from_errno(ec.value()), ec.message());
  }
  // Asio keeps eof in a category of its own, so the errno branch does not catch it.
  if (ec == boost::asio::error::eof) return Error(ErrorKind::UnexpectedEof, ec.message());
  return Error(ErrorKind::Other, ec.message());
}

std::string addr_text(const boost::asio::ip::tcp::endpoint& addr) {
  // IPv6 text has colons of its own; the brackets keep the port apart from them.
  if (addr.address().is_v6())
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string ip_text(const boost::asio::ip::address& addr) { return addr.to_string(); }

}  // namespace tarvonic::dns::transport
