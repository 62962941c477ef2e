/*
 * Reads and writes the server's side of the SOCKS5 exchange: method offer and choice, username and
 * password, request and reply. The calls follow wire order, with the username/password pair used
 * between the method choice and the request header when that method was chosen. Each reader checks
 * its leading version byte before trusting the lengths that follow. The address form can come from
 * a stream or from a buffer, and both paths build the Address through the same helpers. Stream
 * failures are wrapped as IoError, and to_io_error unwraps them again for handlers.
 */
#include "transport/socks5/codec.hpp"

#include <fmt/format.h>

#include <array>

#include "common/utf8.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::transport::socks5 {

namespace {

std::string bytes_list(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// The bytes are promoted to int before the shift, so no high bits are lost: 0x1F 0x90 gives 8080.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Nothing is bounds-checked here: the caller must have 4 readable bytes at ip and 2 at port.
Address ipv4_address(const std::uint8_t* ip, const std::uint8_t* port) {
  boost::asio::ip::address_v4::bytes_type b;
  std::copy(ip, ip + 4, b.begin());
  return Address(SocketAddr(boost::asio::ip::address_v4(b), be16(port)));
}

// As for IPv4, but the caller must guarantee 16 bytes at ip.
Address ipv6_address(const std::uint8_t* ip, const std::uint8_t* port) {
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(ip, ip + 16, b.begin());
  return Address(SocketAddr(boost::asio::ip::address_v6(b), be16(port)));
}

// The one address helper that can fail, as a name may hold bytes that are not UTF-8. The port
// pointer must have 2 readable bytes, which the span does not cover.
CodecResult<Address> domain_address(std::span<const std::uint8_t> name, const std::uint8_t* port) {
  std::string host(name.begin(), name.end());
  if (!common::is_utf8(host)) {
    return std::unexpected(Socks5Error::address_domain_invalid_encoding());
  }
  return Address(std::move(host), be16(port));
}

Socks5Error io(Error e) { return Socks5Error::io_error(std::move(e)); }

// Whole buffer in one write.
awaitable<Result<void>> send(outbound::ProxyStream& stream, std::span<const std::uint8_t> buf) {
  co_return co_await outbound::write_all(stream, buf);
}

}  // namespace

std::string_view command_name(Socks5Command command) {
  switch (command) {
    case Socks5Command::TcpConnect:
      return "TcpConnect";
    case Socks5Command::TcpBind:
      return "TcpBind";
    case Socks5Command::UdpAssociate:
      return "UdpAssociate";
  }
  // Reached just for a value outside the enum; read_tcp_request_header lets through only 1 to 3.
  return "TcpConnect";
}

std::string HandshakeRequest::trace() const {
  return fmt::format("HandshakeRequest {{ methods: {} }}", bytes_list(methods));
}

std::string HandshakeResponse::trace() const {
  return fmt::format("HandshakeResponse {{ chosen_method: {} }}", chosen_method);
}

std::string TcpRequestHeader::trace() const {
  return fmt::format("TcpRequestHeader {{ command: {}, address: {} }}", command_name(command),
                     address.to_string());
}

std::string TcpResponseHeader::trace() const {
  return fmt::format("TcpResponseHeader {{ reply: {}, address: {} }}", reply.debug(),
                     address.to_string());
}

awaitable<CodecResult<HandshakeRequest>> read_handshake_request(outbound::ProxyStream& stream) {
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await read_exact(stream, head); !r) co_return std::unexpected(io(r.error()));
  if (head[0] != kVersion) {
    co_return std::unexpected(Socks5Error::unsupported_socks_version(head[0]));
  }
  HandshakeRequest req;
  // The count is one byte, so a client can make this allocate at most 255 bytes. A count of 0
  // leaves the list empty and is not rejected here.
  req.methods.resize(head[1]);
  if (auto r = co_await read_exact(stream, req.methods); !r) {
    co_return std::unexpected(io(r.error()));
  }
  co_return req;
}

awaitable<Result<void>> write_handshake_response(outbound::ProxyStream& stream,
                                                 std::uint8_t chosen_method) {
  const std::array<std::uint8_t, 2> buf{kVersion, chosen_method};
  // The span points into this coroutine's frame, so the send must be awaited here; handing back
  // the bare awaitable would leave it dangling.
  co_return co_await send(stream, buf);
}

awaitable<CodecResult<UserPassRequest>> read_userpass_request(outbound::ProxyStream& stream) {
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await read_exact(stream, head); !r) co_return std::unexpected(io(r.error()));
  // The username/password exchange has its own version number, 1, so kVersion would be the wrong
  // test.
  if (head[0] != kUserPassVersion) {
    co_return std::unexpected(Socks5Error::unsupported_passwd_auth_version(head[0]));
  }
  // RFC 1929 gives both fields 1 to 255 bytes; an empty one is malformed.
  if (head[1] == 0) co_return std::unexpected(Socks5Error::passwd_auth_invalid_request());
  UserPassRequest req;
  req.uname.resize(head[1]);
  if (auto r = co_await read_exact(stream, req.uname); !r) {
    co_return std::unexpected(io(r.error()));
  }
  // The password's length byte sits after the username, so it can't be fetched together with the
  // first two bytes.
  std::array<std::uint8_t, 1> plen{};
  if (auto r = co_await read_exact(stream, plen); !r) co_return std::unexpected(io(r.error()));
  if (plen[0] == 0) co_return std::unexpected(Socks5Error::passwd_auth_invalid_request());
  req.passwd.resize(plen[0]);
  if (auto r = co_await read_exact(stream, req.passwd); !r) {
    co_return std::unexpected(io(r.error()));
  }
  co_return req;
}

awaitable<Result<void>> write_userpass_response(outbound::ProxyStream& stream,
                                                std::uint8_t status) {
  // The answer repeats the exchange's own version, not the SOCKS version.
  const std::array<std::uint8_t, 2> buf{kUserPassVersion, status};
  co_return co_await send(stream, buf);
}

awaitable<CodecResult<Address>> read_address(outbound::ProxyStream& stream) {
  std::array<std::uint8_t, 1> atyp{};
  if (auto r = co_await read_exact(stream, atyp); !r) co_return std::unexpected(io(r.error()));
  // Sized for the larger fixed form, 16 address bytes plus 2 for the port; IPv4 uses just the
  // first 6.
  std::array<std::uint8_t, 16 + 2> fixed{};
  switch (atyp[0]) {
    case kSocks5AddrIpv4: {
      if (auto r = co_await read_exact(stream, std::span(fixed).first(6)); !r) {
        co_return std::unexpected(io(r.error()));
      }
      co_return ipv4_address(fixed.data(), fixed.data() + 4);
    }
    case kSocks5AddrIpv6: {
      if (auto r = co_await read_exact(stream, fixed); !r) {
        co_return std::unexpected(io(r.error()));
      }
      co_return ipv6_address(fixed.data(), fixed.data() + 16);
    }
    case kSocks5AddrDomain: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = co_await read_exact(stream, len); !r) co_return std::unexpected(io(r.error()));
      // Name and port are read together. For "example.com" the length byte is 11, so 13 bytes are
      // read and the port starts at offset 11.
      std::vector<std::uint8_t> rest(len[0] + 2u);
      if (auto r = co_await read_exact(stream, rest); !r) {
        co_return std::unexpected(io(r.error()));
      }
      co_return domain_address(std::span(rest).first(len[0]), rest.data() + len[0]);
    }
    default:
      // The length of an unknown form can't be known, so its remaining bytes stay unread and the
      // stream can't be parsed further.
      co_return std::unexpected(Socks5Error::address_type_not_supported(atyp[0]));
  }
}

// Bytes after the address are allowed; the returned size, which counts the type byte, tells the
// caller where they start. A buffer that is too short gives an UnexpectedEof I/O error instead of
// a partial result.
CodecResult<std::pair<Address, std::size_t>> parse_address(std::span<const std::uint8_t> buf) {
  auto early = [] { return std::unexpected(io(Error(ErrorKind::UnexpectedEof, kEarlyEof))); };
  if (buf.empty()) return early();
  // With a one-byte buffer this points one past the end, which is legal as long as the size checks
  // below come before any read through it.
  const std::uint8_t* p = buf.data() + 1;
  switch (buf[0]) {
    case kSocks5AddrIpv4:
      if (buf.size() < 7) return early();
      return std::pair{ipv4_address(p, p + 4), std::size_t{7}};
    case kSocks5AddrIpv6:
      if (buf.size() < 19) return early();
      return std::pair{ipv6_address(p, p + 16), std::size_t{19}};
    case kSocks5AddrDomain: {
      if (buf.size() < 2) return early();
      std::size_t n = buf[1];
      // The 4 covers the type byte, the length byte and the 2 port bytes. For "example.com" n is
      // 11, so 15 bytes are needed and the port starts at offset 13.
      if (buf.size() < 4 + n) return early();
      auto addr = domain_address(buf.subspan(2, n), buf.data() + 2 + n);
      if (!addr) return std::unexpected(addr.error());
      return std::pair{std::move(*addr), 4 + n};
    }
    default:
      return std::unexpected(Socks5Error::address_type_not_supported(buf[0]));
  }
}

awaitable<CodecResult<TcpRequestHeader>> read_tcp_request_header(outbound::ProxyStream& stream) {
  std::array<std::uint8_t, 3> head{};
  if (auto r = co_await read_exact(stream, head); !r) co_return std::unexpected(io(r.error()));
  if (head[0] != kVersion) {
    co_return std::unexpected(Socks5Error::unsupported_socks_version(head[0]));
  }
  // Must precede the cast below, which would otherwise yield a Socks5Command with no enumerator.
  if (head[1] < 1 || head[1] > 3) {
    co_return std::unexpected(Socks5Error::unsupported_command(head[1]));
  }
  auto address = co_await read_address(stream);
  if (!address) co_return std::unexpected(address.error());
  co_return TcpRequestHeader{static_cast<Socks5Command>(head[1]), std::move(*address)};
}

awaitable<Result<void>> write_tcp_response_header(outbound::ProxyStream& stream, Socks5Reply reply,
                                                  const Address& address) {
  if (!address.socks5_fits()) co_return fail(domain_too_long_error(address));
  std::vector<std::uint8_t> buf;
  // The 3 is for the version, reply and reserved bytes; an IPv4 address adds 7, making 10 in all.
  buf.reserve(3 + address_serialized_len(address));
  buf.push_back(kVersion);
  buf.push_back(reply.as_u8());
  buf.push_back(0x00);
  write_address(address, buf);
  // The reply goes out through a single send, so a failure while building it can't leave a partial
  // header on the wire.
  co_return co_await send(stream, buf);
}

void write_address(const Address& address, std::vector<std::uint8_t>& out) {
  address.write_socks5(out);
}

std::size_t address_serialized_len(const Address& address) { return address.socks5_len(); }

// The kind alone isn't enough: the cause is checked for null before it is dereferenced.
bool is_early_eof(const Socks5Error& e) {
  return e.kind() == Socks5Error::Kind::IoError && e.cause() != nullptr &&
         transport::is_early_eof(*e.cause());
}

Error to_io_error(const Socks5Error& e) {
  // Returning the carried error itself keeps its ErrorKind, which wrapping would turn into Other.
  if (e.kind() == Socks5Error::Kind::IoError && e.cause() != nullptr) return *e.cause();
  return e.into_io_error(ErrorKind::Other);
}

// Meant for domain addresses only, since domain() is read without checking which form the address
// holds.
Error domain_too_long_error(const Address& address) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("domain name of {} bytes does not fit the SOCKS5 address form",
                           address.domain().host.size()));
}

}  // namespace tarvonic::transport::socks5
