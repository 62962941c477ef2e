/*
 * Reads a SOCKS4 or SOCKS4a request from a proxy stream and writes the eight-byte reply. The fixed
 * head comes first, and its version and command bytes are checked before any variable-length field
 * is awaited, so a bad request fails early. Stream failures are wrapped as IoError, which
 * is_early_eof later unwraps. Nothing is kept between calls but the stream's position, so fields
 * must be read in wire order.
 */
#include "transport/socks4/codec.hpp"

#include <fmt/format.h>

#include <array>

#include "common/utf8.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::transport::socks4 {

namespace {

Socks4Error io(Error e) { return Socks4Error::io_error(std::move(e)); }

// Bytes up to the next NUL, which is dropped; more than `limit` bytes before it is an error.
awaitable<Result<std::vector<std::uint8_t>>> read_until_nul(outbound::ProxyStream& stream,
                                                            std::size_t limit,
                                                            std::string_view what) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    // One byte per read, because the NUL's position is unknown and a larger read could swallow
    // bytes of the next field.
    if (auto r = co_await read_exact(stream, byte); !r) co_return std::unexpected(r.error());
    if (byte[0] == 0) co_return out;
    // Tested after the NUL check, so exactly `limit` bytes plus a NUL pass; with 255, a 256th
    // non-NUL byte fails.
    if (out.size() == limit) {
      co_return fail(ErrorKind::InvalidData,
                     fmt::format("socks4 {} longer than {} bytes", what, limit));
    }
    out.push_back(byte[0]);
  }
}

}  // namespace

std::string HandshakeRequest::trace() const {
  return fmt::format("HandshakeRequest {{ cd: {}, dst: {}, user_id: [{}] }}",
                     cd == Socks4Command::Connect ? "Connect" : "Bind", dst.to_string(),
                     fmt::join(user_id, ", "));
}

std::string HandshakeResponse::trace() const {
  return fmt::format("HandshakeResponse {{ cd: {} }}", cd.debug());
}

awaitable<std::expected<HandshakeRequest, Socks4Error>> read_socks4_request(
    outbound::ProxyStream& stream) {
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await read_exact(stream, head); !r) co_return std::unexpected(io(r.error()));
  if (head[0] != kVersion) {
    co_return std::unexpected(Socks4Error::unsupported_socks_version(head[0]));
  }
  if (head[1] != 1 && head[1] != 2) {
    co_return std::unexpected(Socks4Error::unsupported_command(head[1]));
  }
  HandshakeRequest req;
  req.cd = static_cast<Socks4Command>(head[1]);
  // The port is big-endian: bytes 0x01 0xBB give (1 << 8) | 187 = 443.
  auto port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  auto user = co_await read_until_nul(stream, kMaxUserIdLen, "user id");
  if (!user) co_return std::unexpected(io(user.error()));
  req.user_id = std::move(*user);
  // 0.0.0.x with x not 0 asks the server to resolve a host name that follows (SOCKS4a).
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await read_until_nul(stream, kMaxHostLen, "host name");
    if (!host) co_return std::unexpected(io(host.error()));
    std::string name(host->begin(), host->end());
    if (!common::is_utf8(name)) {
      co_return std::unexpected(Socks4Error::address_host_invalid_encoding());
    }
    req.dst = Address(std::move(name), port);
  } else {
    boost::asio::ip::address_v4::bytes_type ip{head[4], head[5], head[6], head[7]};
    req.dst = Address(SocketAddr(boost::asio::ip::address_v4(ip), port));
  }
  co_return req;
}

awaitable<Result<void>> write_socks4_reply(outbound::ProxyStream& stream, Socks4ResultCode code) {
  // The reply's first byte is 0, not kVersion; the trailing port and address fields are sent as
  // zeros.
  const std::array<std::uint8_t, 8> buf{0x00, code.as_u8(), 0, 0, 0, 0, 0, 0};
  co_return co_await outbound::write_all(stream, buf);
}

bool is_early_eof(const Socks4Error& e) {
  return e.kind() == Socks4Error::Kind::IoError && e.cause() != nullptr &&
         transport::is_early_eof(*e.cause());
}

}  // namespace tarvonic::transport::socks4
