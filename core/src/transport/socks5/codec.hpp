#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "session/address.hpp"
#include "transport/socks5/error.hpp"

namespace tarvonic::transport::socks5 {

using boost::asio::awaitable;
template <class T>
using CodecResult = std::expected<T, Socks5Error>;

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNone = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xff;
inline constexpr std::uint8_t kUserPassVersion = 1;
inline constexpr std::uint8_t kUserPassSuccess = 0x00;
inline constexpr std::uint8_t kUserPassFailure = 0xff;

enum class Socks5Command : std::uint8_t { TcpConnect = 1, TcpBind = 2, UdpAssociate = 3 };
std::string_view command_name(Socks5Command command);

struct HandshakeRequest {
  std::vector<std::uint8_t> methods;
  std::string trace() const;
};

struct HandshakeResponse {
  std::uint8_t chosen_method = kMethodNoAcceptable;
  std::string trace() const;
};

struct TcpRequestHeader {
  Socks5Command command = Socks5Command::TcpConnect;
  Address address;
  std::string trace() const;
};

struct TcpResponseHeader {
  Socks5Reply reply{0};
  Address address;
  std::string trace() const;
};

// Bytes as received; no trace form, since it holds a password.
struct UserPassRequest {
  std::vector<std::uint8_t> uname;
  std::vector<std::uint8_t> passwd;
};

awaitable<CodecResult<HandshakeRequest>> read_handshake_request(outbound::ProxyStream& stream);
awaitable<Result<void>> write_handshake_response(outbound::ProxyStream& stream,
                                                 std::uint8_t chosen_method);

awaitable<CodecResult<UserPassRequest>> read_userpass_request(outbound::ProxyStream& stream);
awaitable<Result<void>> write_userpass_response(outbound::ProxyStream& stream, std::uint8_t status);

awaitable<CodecResult<TcpRequestHeader>> read_tcp_request_header(outbound::ProxyStream& stream);
// A domain name longer than 255 bytes cannot be written: kind "invalid input", nothing sent.
awaitable<Result<void>> write_tcp_response_header(outbound::ProxyStream& stream, Socks5Reply reply,
                                                  const Address& address);

// The SOCKS5 address form: type, address, big-endian port.
awaitable<CodecResult<Address>> read_address(outbound::ProxyStream& stream);
// The same form at the start of a buffer: the address and the bytes it took.
CodecResult<std::pair<Address, std::size_t>> parse_address(std::span<const std::uint8_t> buf);
void write_address(const Address& address, std::vector<std::uint8_t>& out);
std::size_t address_serialized_len(const Address& address);

// The reply code that answers a failed read.
inline Socks5Reply reply_code(const Socks5Error& e) { return e.as_reply(); }

// Whether a failed read is an early end of the stream, which the server ends quietly on.
bool is_early_eof(const Socks5Error& e);

// Codec errors that end a handler: an I/O error passes on as it is, any other kind becomes
// kind "other" with the codec error's text.
Error to_io_error(const Socks5Error& e);

// The I/O error of a domain name that the one length byte cannot hold.
Error domain_too_long_error(const Address& address);

}  // namespace tarvonic::transport::socks5
