#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::tun {

// The text of every malformed-packet error of the frame parser.
inline constexpr std::string_view kWireError = "wire::Error";

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kTcpHeaderLen = 20;

inline constexpr std::uint8_t kTcpFlagFin = 0x01;
inline constexpr std::uint8_t kTcpFlagSyn = 0x02;
inline constexpr std::uint8_t kTcpFlagRst = 0x04;
inline constexpr std::uint8_t kTcpFlagPsh = 0x08;
inline constexpr std::uint8_t kTcpFlagAck = 0x10;

// Header fields in network byte order.
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{load_be16(p)} << 16) | load_be16(p + 2);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Name of an IP protocol number as log lines print it: "Tcp", "Igmp", "Unknown(47)".
std::string protocol_name(std::uint8_t number);

// Decimal byte values as a list: "[69, 0, 0, 20]".
std::string byte_list(std::span<const std::uint8_t> bytes);

// What a log line says of a packet instead of its bytes: version, addresses, protocol and
// length ("IPv4 10.0.0.1 -> 10.0.0.2 Tcp, 60 bytes"), or the length alone when it does not parse.
std::string packet_summary(std::span<const std::uint8_t> packet);

// A read-only view of one IPv4 or IPv6 packet whose lengths have been checked against the frame.
class IpPacket {
 public:
  enum class Version { V4, V6 };

  // The checks of the frame handler: a known version, the fixed header inside the frame and the
  // lengths of the header consistent with it. Fails with kind invalid data and "wire::Error".
  static Result<IpPacket> parse(std::span<const std::uint8_t> frame);

  Version version() const { return version_; }
  boost::asio::ip::address src_addr() const;
  boost::asio::ip::address dst_addr() const;
  std::uint8_t protocol() const;
  // Bytes after the IP header up to the length the header gives.
  std::span<const std::uint8_t> payload() const { return payload_; }
  // IPv4 only: a fragment other than a whole datagram (more fragments follow, or an offset).
  bool is_fragment() const;

 private:
  IpPacket(Version v, std::span<const std::uint8_t> frame, std::span<const std::uint8_t> payload)
      : version_(v), frame_(frame), payload_(payload) {}

  Version version_;
  std::span<const std::uint8_t> frame_;
  std::span<const std::uint8_t> payload_;
};

// The fixed TCP header fields that the frame handler reads.
struct TcpHeaderView {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t flags = 0;

  bool syn_without_ack() const { return (flags & kTcpFlagSyn) != 0 && (flags & kTcpFlagAck) == 0; }

  // At least 20 bytes and a data offset of 20 up to the payload length; "wire::Error" otherwise.
  static Result<TcpHeaderView> parse(std::span<const std::uint8_t> payload);
};

// A UDP datagram whose length field has been checked against the IP payload.
struct UdpDatagramView {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> data;

  // At least 8 bytes and a length field of 8 up to the payload length; "wire::Error" otherwise.
  static Result<UdpDatagramView> parse(std::span<const std::uint8_t> payload);
};

// Most UDP data one IPv4 or IPv6 packet can carry.
inline constexpr std::size_t kMaxUdpPayloadV4 = 65535 - kIpv4HeaderLen - kUdpHeaderLen;
inline constexpr std::size_t kMaxUdpPayloadV6 = 65535 - kUdpHeaderLen;

// Time to live (hop limit) of every UDP packet the core writes into the tun.
inline constexpr std::uint8_t kReplyTtl = 20;

// A complete UDP packet from `src` to `dst`, both of one family: an IPv4 header without options
// (don't-fragment set, identification 0) or a fixed IPv6 header, time to live 20, checksums
// computed. Sized exactly. Fails when the payload does not fit one packet.
Result<std::vector<std::uint8_t>> build_udp_packet(const SocketAddr& src, const SocketAddr& dst,
                                                   std::span<const std::uint8_t> payload);

// The one's complement sum of RFC 1071 folded to 16 bits, not yet inverted.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_finish(std::uint32_t sum);

}  // namespace tarvonic::inbound::tun
