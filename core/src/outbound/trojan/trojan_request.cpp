#include "outbound/trojan/trojan_request.hpp"

#include <fmt/format.h>

#include <array>

#include "outbound/trojanx/trojanx_frame.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::outbound::trojan {

namespace {

constexpr std::size_t kPasswordHexLen = 56;
constexpr std::uint8_t kCr = 0x0d;
constexpr std::uint8_t kLf = 0x0a;
constexpr std::size_t kMaxPayload = 0xffff;

Result<void> check_target(const Address& target) {
  if (target.socks5_fits()) return {};
  return fail(
      ErrorKind::InvalidInput,
      fmt::format("domain name of {} bytes is longer than 255 bytes", target.domain().host.size()));
}

// Reading the address is the address codec's job; its failures come out as kind Other.
Error address_error(Error cause) {
  return Error(ErrorKind::Other, "invalid trojan udp address", std::move(cause));
}

boost::asio::awaitable<Result<Address>> read_address(ProxyStream& stream) {
  std::array<std::uint8_t, 1 + 255 + 2> buf{};
  if (auto r = co_await transport::read_exact(stream, std::span(buf).first(1)); !r) {
    co_return fail(address_error(r.error()));
  }
  std::size_t rest = 0;
  switch (buf[0]) {
    case kSocks5AddrIpv4:
      rest = 4 + 2;
      break;
    case kSocks5AddrIpv6:
      rest = 16 + 2;
      break;
    case kSocks5AddrDomain: {
      if (auto r = co_await transport::read_exact(stream, std::span(buf).subspan(1, 1)); !r) {
        co_return fail(address_error(r.error()));
      }
      rest = std::size_t{buf[1]} + 2;
      break;
    }
    default:
      co_return fail(address_error(
          Error(ErrorKind::InvalidData, fmt::format("unknown address type {}", buf[0]))));
  }
  const std::size_t start = buf[0] == kSocks5AddrDomain ? 2 : 1;
  if (auto r = co_await transport::read_exact(stream, std::span(buf).subspan(start, rest)); !r) {
    co_return fail(address_error(r.error()));
  }
  auto parsed = trojanx::parse_socks5_addr(std::span(buf).first(start + rest));
  if (!parsed) co_return fail(address_error(parsed.error()));
  co_return std::move(parsed->first);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_trojan_request(std::string_view password_hex,
                                                        TrojanCommand command,
                                                        const Address& target) {
  if (password_hex.size() != kPasswordHexLen) {
    return fail(ErrorKind::InvalidInput, "trojan password hash must be 56 hex digits");
  }
  if (auto r = check_target(target); !r) return fail(r.error());
  std::vector<std::uint8_t> out;
  out.reserve(kPasswordHexLen + 5 + target.socks5_len());
  out.insert(out.end(), password_hex.begin(), password_hex.end());
  out.push_back(kCr);
  out.push_back(kLf);
  out.push_back(static_cast<std::uint8_t>(command));
  target.write_socks5(out);
  out.push_back(kCr);
  out.push_back(kLf);
  return out;
}

boost::asio::awaitable<Result<void>> write_trojan_request(std::string_view password_hex,
                                                          TrojanCommand command,
                                                          const Address& target,
                                                          ProxyStream& stream) {
  auto request = encode_trojan_request(password_hex, command, target);
  if (!request) co_return fail(request.error());
  co_return co_await write_all(stream, *request);
}

Result<std::vector<std::uint8_t>> encode_trojan_udp_header(const Address& target,
                                                           std::size_t payload_len) {
  if (auto r = check_target(target); !r) return fail(r.error());
  if (payload_len > kMaxPayload) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("udp payload of {} bytes is longer than 65535 bytes", payload_len));
  }
  std::vector<std::uint8_t> out;
  out.reserve(target.socks5_len() + 4);
  target.write_socks5(out);
  out.push_back(static_cast<std::uint8_t>(payload_len >> 8));
  out.push_back(static_cast<std::uint8_t>(payload_len & 0xff));
  out.push_back(kCr);
  out.push_back(kLf);
  return out;
}

boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> read_trojan_udp_packet(
    ProxyStream& stream, std::span<std::uint8_t> buf) {
  auto source = co_await read_address(stream);
  if (!source) co_return fail(source.error());
  // Length and CRLF; the CRLF bytes are not examined.
  std::array<std::uint8_t, 4> len_crlf{};
  if (auto r = co_await transport::read_exact(stream, len_crlf); !r) co_return fail(r.error());
  const std::size_t len = std::size_t{len_crlf[0]} << 8 | len_crlf[1];
  if (len > buf.size()) {
    co_return fail(
        ErrorKind::InvalidData,
        fmt::format("trojan udp payload of {} bytes exceeds the {}-byte buffer", len, buf.size()));
  }
  if (auto r = co_await transport::read_exact(stream, buf.first(len)); !r)
    co_return fail(r.error());
  co_return std::pair{len, std::move(*source)};
}

}  // namespace tarvonic::outbound::trojan
