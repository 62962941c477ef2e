/*
 * Builds and parses the byte layouts used to talk to a relay: a tagged, length-prefixed params
 * frame on streams, and a self-contained datagram for session mode. The writing side checks sizes
 * before it emits anything, because the lengths travel in 16-bit fields. Reading a frame goes head
 * first, then exactly the announced number of bytes, then TrojanxParams::decode. Multi-byte
 * integers are big-endian throughout, and the functions keep no state between calls.
 */
#include "outbound/trojanx/trojanx_frame.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/utf8.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::outbound::trojanx {

namespace {

constexpr std::size_t kMaxLen16 = 0xffff;
// Four bytes of session id, one of route and three of line make 8; an IPv4 outbound address adds
// four more. The length byte itself is not counted.
constexpr std::uint8_t kExtLen = 8;
constexpr std::uint8_t kExtLenWithOutbound = 12;

// High byte first, so 300 goes out as 0x01 0x2c. Bits above the sixteenth are lost, so callers
// compare against kMaxLen16 beforehand.
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

Result<Bytes> encode_trojanx_frame(const TrojanxParams& params,
                                   std::optional<std::size_t> payload_len) {
  const std::size_t len = params.encoded_len();
  if (len > kMaxLen16) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("trojanx params of {} bytes exceed the frame limit", len));
  }
  if (payload_len && *payload_len > kMaxLen16) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("trojanx datagram of {} bytes exceeds the frame limit", *payload_len));
  }
  Bytes out;
  out.reserve(kFrameHeadLen + len + (payload_len ? 2 : 0));
  out.insert(out.end(), kTrojanxTag.begin(), kTrojanxTag.end());
  put_u16(out, len);
  Bytes body = params.encode();
  out.insert(out.end(), body.begin(), body.end());
  if (payload_len) put_u16(out, *payload_len);
  return out;
}

// Bytes 0 to 4 must equal the tag; bytes 5 and 6 hold the length, so 0x01 0x2c yields 300. The
// fixed-extent span guarantees all seven bytes are there.
Result<std::uint16_t> parse_frame_head(std::span<const std::uint8_t, kFrameHeadLen> head) {
  if (std::memcmp(head.data(), kTrojanxTag.data(), kTrojanxTag.size()) != 0) {
    return fail(ErrorKind::Other, std::string(kInvalidTrojanxHeader));
  }
  return static_cast<std::uint16_t>((head[5] << 8) | head[6]);
}

boost::asio::awaitable<Result<TrojanxParams>> read_trojanx_frame(ProxyStream& stream) {
  std::array<std::uint8_t, kFrameHeadLen> head{};
  if (auto r = co_await transport::read_exact(stream, head); !r) co_return fail(r.error());
  auto len = parse_frame_head(head);
  if (!len) co_return fail(len.error());
  // The 16-bit length caps this allocation at 65535 bytes, whatever the peer sends.
  Bytes body(*len);
  if (auto r = co_await transport::read_exact(stream, body); !r) co_return fail(r.error());
  co_return TrojanxParams::decode(body);
}

Result<Bytes> encode_session_datagram(const Address& target, const SessionDatagramHeader& header,
                                      std::span<const std::uint8_t> payload) {
  if (!target.socks5_fits()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("domain name of {} bytes is too long for a datagram",
                            target.domain().host.size()));
  }
  const std::uint8_t ext = header.outbound_addr ? kExtLenWithOutbound : kExtLen;
  Bytes out;
  // The payload has no length field, so it must come last and run to the end of the datagram. A
  // 7-byte IPv4 target, an outbound address and 10 payload bytes make 7 + 1 + 12 + 10 = 30.
  out.reserve(target.socks5_len() + 1 + ext + payload.size());
  target.write_socks5(out);
  out.push_back(ext);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(header.session_id >> shift));
  }
  out.push_back(header.route);
  // Starting at shift 16 leaves out the top byte: 0x12345678 is sent as 34 56 78.
  for (int shift = 16; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(header.line >> shift));
  }
  if (header.outbound_addr) {
    auto octets = header.outbound_addr->to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Bytes after the address are ignored; the returned count tells the caller where they begin.
Result<std::pair<Address, std::size_t>> parse_socks5_addr(std::span<const std::uint8_t> data) {
  auto truncated = [] { return fail(ErrorKind::InvalidData, "truncated socks5 address"); };
  if (data.empty()) return truncated();
  std::size_t pos = 1;
  // Does no bounds check of its own, so each case must test the full size before calling it.
  auto port_at = [&](std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
  };
  switch (data[0]) {
    case kSocks5AddrIpv4: {
      if (data.size() < 1 + 4 + 2) return truncated();
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data.data() + pos, b.size());
      return std::pair{Address(SocketAddr(boost::asio::ip::address_v4(b), port_at(5))),
                       std::size_t{7}};
    }
    case kSocks5AddrIpv6: {
      if (data.size() < 1 + 16 + 2) return truncated();
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data.data() + pos, b.size());
      return std::pair{Address(SocketAddr(boost::asio::ip::address_v6(b), port_at(17))),
                       std::size_t{19}};
    }
    case kSocks5AddrDomain: {
      if (data.size() < 2) return truncated();
      const std::size_t n = data[1];
      // Type byte, length byte, n host bytes and two port bytes: an 11-byte host has its port at
      // offset 13 and takes 15 bytes in all.
      if (data.size() < 2 + n + 2) return truncated();
      std::string host(reinterpret_cast<const char*>(data.data() + 2), n);
      if (!common::is_utf8(host)) {
        return fail(ErrorKind::InvalidData, "socks5 domain name is not valid UTF-8");
      }
      return std::pair{Address(std::move(host), port_at(2 + n)), 4 + n};
    }
    default:
      return fail(ErrorKind::InvalidData, fmt::format("unknown socks5 address type {}", data[0]));
  }
}

}  // namespace tarvonic::outbound::trojanx
