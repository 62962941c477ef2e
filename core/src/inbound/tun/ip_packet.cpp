/*
 * Checks raw IPv4 and IPv6 packets held as byte spans and builds UDP packets with their checksums.
 * Parsing goes in layers: IpPacket::parse bounds the frame, then its payload goes to the TCP or
 * UDP view, which tests its own lengths before it reads a field. The IpPacket accessors read at
 * fixed offsets without further tests. IpPacket and UdpDatagramView point into the caller's
 * buffer, which must outlive them.
 */
#include "inbound/tun/ip_packet.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

#include "inbound/tun/flow_key.hpp"

namespace tarvonic::inbound::tun {

namespace {

// Does no bounds check: the caller must already know that two bytes exist at `at`.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return load_be16(b.data() + at);
}

std::unexpected<Error> wire_error() {
  return fail(ErrorKind::InvalidData, std::string(kWireError));
}

// Copies 16 or 4 bytes from `at` unchecked, so the frame must have passed IpPacket::parse.
boost::asio::ip::address address_at(std::span<const std::uint8_t> frame, std::size_t at, bool v6) {
  if (v6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), frame.data() + at, b.size());
    return boost::asio::ip::address_v6(b);
  }
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), frame.data() + at, b.size());
  return boost::asio::ip::address_v4(b);
}

}  // namespace

std::string protocol_name(std::uint8_t number) {
  switch (number) {
    case 0:
      return "HopByHop";
    case kProtoIcmp:
      return "Icmp";
    case 2:
      return "Igmp";
    case kProtoTcp:
      return "Tcp";
    case kProtoUdp:
      return "Udp";
    case 43:
      return "Ipv6Route";
    case 44:
      return "Ipv6Frag";
    case kProtoIcmpv6:
      return "Icmpv6";
    case 59:
      return "Ipv6NoNxt";
    case 60:
      return "Ipv6Opts";
    default:
      return fmt::format("Unknown({})", number);
  }
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(fmt::format("{}", bytes[i]));
  }
  out.push_back(']');
  return out;
}

Result<IpPacket> IpPacket::parse(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return wire_error();
  switch (frame[0] >> 4) {
    case 4: {
      if (frame.size() < kIpv4HeaderLen) return wire_error();
      // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x4f gives the
      // longest header, 60 bytes with options.
      std::size_t header_len = (frame[0] & 0x0f) * 4u;
      std::size_t total_len = be16(frame, 2);
      if (header_len < kIpv4HeaderLen || header_len > frame.size()) return wire_error();
      if (header_len > total_len || total_len > frame.size()) return wire_error();
      // Bytes after the total length are cut off, not refused: a 60-byte frame whose header says
      // 46 gives a 46-byte packet with 26 bytes of payload.
      return IpPacket(Version::V4, frame.first(total_len),
                      frame.subspan(header_len, total_len - header_len));
    }
    case 6: {
      if (frame.size() < kIpv6HeaderLen) return wire_error();
      // Unlike the IPv4 total length, this field leaves out the 40-byte fixed header; extension
      // headers count as payload.
      std::size_t payload_len = be16(frame, 4);
      if (kIpv6HeaderLen + payload_len > frame.size()) return wire_error();
      return IpPacket(Version::V6, frame.first(kIpv6HeaderLen + payload_len),
                      frame.subspan(kIpv6HeaderLen, payload_len));
    }
    default:
      return wire_error();
  }
}

boost::asio::ip::address IpPacket::src_addr() const {
  return version_ == Version::V4 ? address_at(frame_, 12, false) : address_at(frame_, 8, true);
}

boost::asio::ip::address IpPacket::dst_addr() const {
  return version_ == Version::V4 ? address_at(frame_, 16, false) : address_at(frame_, 24, true);
}

// For IPv6 this is the next-header field of the fixed header. Extension headers are not followed,
// so a packet with a fragment header reports 44 and not the protocol behind it.
std::uint8_t IpPacket::protocol() const { return version_ == Version::V4 ? frame_[9] : frame_[6]; }

bool IpPacket::is_fragment() const {
  if (version_ != Version::V4) return false;
  // The first fragment has only the more-fragments bit and the last only an offset, so both are
  // tested. Don't-fragment alone, 0x4000, matches neither mask.
  std::uint16_t frag = be16(frame_, 6);
  return (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
}

Result<TcpHeaderView> TcpHeaderView::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kTcpHeaderLen) return wire_error();
  // The high nibble counts 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32, of which 12 are
  // options.
  std::size_t data_offset = (payload[12] >> 4) * 4u;
  if (data_offset < kTcpHeaderLen || data_offset > payload.size()) return wire_error();
  return TcpHeaderView{be16(payload, 0), be16(payload, 2), payload[13]};
}

Result<UdpDatagramView> UdpDatagramView::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kUdpHeaderLen) return wire_error();
  // The length counts the 8-byte header too: 12 in a 20-byte payload gives 4 bytes of data, and
  // the rest is left out. Zero is refused like any value below 8.
  std::size_t len = be16(payload, 4);
  if (len < kUdpHeaderLen || len > payload.size()) return wire_error();
  return UdpDatagramView{be16(payload, 0), be16(payload, 2),
                         payload.subspan(kUdpHeaderLen, len - kUdpHeaderLen)};
}

// Calls can be chained by passing the last result as `sum`. Every range but the last must then
// have an even length, because an odd one is padded with a zero byte here.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  // Four bytes per addition into wide sums that cannot overflow for any packet; the words come
  // in this machine's order, and a one's complement sum taken in the other byte order is the
  // same sum with its two bytes swapped.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    a += w[0];
    b += w[1];
    a += w[2];
    b += w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    a += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    a += w;
    p += 2;
    n -= 2;
  }
  // A last odd byte is the first of a pair whose second is zero.
  if (n == 1) a += std::endian::native == std::endian::little ? *p : std::uint64_t{*p} << 8;
  // Folding adds the carries back in: 0x1fffe becomes 0xfffe + 1 = 0xffff. One round can leave a
  // new carry, hence the loop.
  std::uint64_t folded = a + b;
  while (folded >> 16) folded = (folded & 0xffff) + (folded >> 16);
  auto word = static_cast<std::uint16_t>(folded);
  if constexpr (std::endian::native == std::endian::little) {
    // On a little-endian machine the bytes 12 34 load as 0x3412; the swap gives 0x1234, the order
    // in which `sum` is kept.
    word = static_cast<std::uint16_t>((word << 8) | (word >> 8));
  }
  std::uint64_t total = std::uint64_t{sum} + word;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<std::uint32_t>(total);
}

std::uint16_t checksum_finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Result<std::vector<std::uint8_t>> build_udp_packet(const SocketAddr& src, const SocketAddr& dst,
                                                   std::span<const std::uint8_t> payload) {
  const bool v6 = src.address().is_v6();
  if (v6 != dst.address().is_v6()) {
    return fail(ErrorKind::InvalidData, "source and destination type unmatch");
  }
  // The limits are 65507 and 65527 bytes, which keep the 16-bit length casts below from
  // truncating.
  const std::size_t limit = v6 ? kMaxUdpPayloadV6 : kMaxUdpPayloadV4;
  if (payload.size() > limit) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("UDP payload of {} bytes does not fit one packet", payload.size()));
  }
  const std::size_t ip_len = v6 ? kIpv6HeaderLen : kIpv4HeaderLen;
  const std::size_t udp_len = kUdpHeaderLen + payload.size();
  // The buffer starts as zeros, and the code below relies on it: fields it never writes stay zero,
  // and both checksum fields count as zero while they are summed.
  std::vector<std::uint8_t> pkt(ip_len + udp_len);
  std::uint8_t* ip = pkt.data();
  std::uint8_t* udp = ip + ip_len;

  // The pseudo-header sum: addresses, protocol and UDP length.
  std::uint32_t pseudo = 0;
  if (v6) {
    auto s = src.address().to_v6().to_bytes();
    auto d = dst.address().to_v6().to_bytes();
    ip[0] = 0x60;
    store_be16(ip + 4, static_cast<std::uint16_t>(udp_len));
    ip[6] = kProtoUdp;
    ip[7] = kReplyTtl;
    std::memcpy(ip + 8, s.data(), 16);
    std::memcpy(ip + 24, d.data(), 16);
    // Source and destination lie side by side in the header, so one 32-byte range covers both.
    pseudo = checksum_add(pseudo, std::span<const std::uint8_t>(ip + 8, 32));
    // The IPv6 pseudo-header has a 32-bit length, whose upper half is zero as udp_len fits 16
    // bits, then three zero bytes and the protocol.
    std::array<std::uint8_t, 8> tail{0,
                                     0,
                                     static_cast<std::uint8_t>(udp_len >> 8),
                                     static_cast<std::uint8_t>(udp_len),
                                     0,
                                     0,
                                     0,
                                     kProtoUdp};
    pseudo = checksum_add(pseudo, tail);
  } else {
    auto s = src.address().to_v4().to_bytes();
    auto d = dst.address().to_v4().to_bytes();
    ip[0] = 0x45;
    store_be16(ip + 2, static_cast<std::uint16_t>(ip_len + udp_len));
    ip[6] = 0x40;  // don't fragment
    ip[8] = kReplyTtl;
    ip[9] = kProtoUdp;
    std::memcpy(ip + 12, s.data(), 4);
    std::memcpy(ip + 16, d.data(), 4);
    // This has to come after every other IPv4 header field is set, since the sum covers them all.
    store_be16(ip + 10,
               checksum_finish(checksum_add(0, std::span<const std::uint8_t>(ip, ip_len))));
    pseudo = checksum_add(pseudo, std::span<const std::uint8_t>(ip + 12, 8));
    std::array<std::uint8_t, 4> tail{0, kProtoUdp, static_cast<std::uint8_t>(udp_len >> 8),
                                     static_cast<std::uint8_t>(udp_len)};
    pseudo = checksum_add(pseudo, tail);
  }

  store_be16(udp, src.port());
  store_be16(udp + 2, dst.port());
  store_be16(udp + 4, static_cast<std::uint16_t>(udp_len));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(udp + kUdpHeaderLen, payload.data(), payload.size());
  // The ports, length and data must be in place by now; the sum goes on from the pseudo-header.
  std::uint16_t sum =
      checksum_finish(checksum_add(pseudo, std::span<const std::uint8_t>(udp, udp_len)));
  // A computed zero is sent as all ones: zero means "no checksum" in UDP over IPv4 and is not
  // allowed over IPv6.
  store_be16(udp + 6, sum == 0 ? 0xffff : sum);
  return pkt;
}

}  // namespace tarvonic::inbound::tun

namespace tarvonic::inbound::tun {

// The length printed is that of the whole span, which can be more than the IP header claims.
std::string packet_summary(std::span<const std::uint8_t> packet) {
  auto ip = IpPacket::parse(packet);
  if (!ip) return fmt::format("{} bytes", packet.size());
  return fmt::format("{} {} -> {} {}, {} bytes",
                     ip->version() == IpPacket::Version::V4 ? "IPv4" : "IPv6",
                     ip->src_addr().to_string(), ip->dst_addr().to_string(),
                     protocol_name(ip->protocol()), packet.size());
}

std::optional<FlowKey> tcp_flow_key(std::span<const std::uint8_t> frame) {
  auto ip = IpPacket::parse(frame);
  // Fragments are refused, even the first: a later one has no TCP header, and its data would be
  // read as ports.
  if (!ip || ip->protocol() != kProtoTcp || ip->is_fragment()) return std::nullopt;
  auto tcp = TcpHeaderView::parse(ip->payload());
  if (!tcp) return std::nullopt;
  return FlowKey{SocketAddr(ip->src_addr(), tcp->src_port),
                 SocketAddr(ip->dst_addr(), tcp->dst_port)};
}

}  // namespace tarvonic::inbound::tun
