/*
 * Builds raw IP packets byte by byte and takes emitted ones apart again. The TCP, UDP and ICMP
 * builders lay out their own header and pass it to one function that puts the IP header in front.
 * In the other direction, packets are polled from a queue under a deadline and TCP segments are
 * split into fields. A seeded byte generator and a running hash let long transfers be compared
 * without keeping their bytes.
 */
#pragma once

// Frames for the tun tests: hand-made IPv4 and IPv6 packets with valid checksums, and a reader of
// the fields a test checks in what the core writes back.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "inbound/tun/ip_packet.hpp"
#include "inbound/tun/packet_queue.hpp"
#include "session/address.hpp"

namespace tarvonic::testing {

inline SocketAddr ep(const std::string& ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// Stores the high byte first, as network headers need. The vector must already reach past the
// field, since indexing neither grows it nor checks bounds.
inline void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}
inline void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}
inline std::uint16_t get16(std::span<const std::uint8_t> v, std::size_t at) {
  return static_cast<std::uint16_t>((v[at] << 8) | v[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> v, std::size_t at) {
  // The bytes are widened before they move: as a plain int, 0x80 shifted up by 24 would reach the
  // sign bit.
  return (std::uint32_t{v[at]} << 24) | (std::uint32_t{v[at + 1]} << 16) |
         (std::uint32_t{v[at + 2]} << 8) | v[at + 3];
}

// An IP packet around `l4` (whose checksum field at `csum_at` is filled in over the pseudo-header).
inline std::vector<std::uint8_t> ip_packet(const SocketAddr& src, const SocketAddr& dst,
                                           std::uint8_t proto, std::vector<std::uint8_t> l4,
                                           std::optional<std::size_t> csum_at) {
  using namespace inbound::tun;
  // The source alone picks the family, so both ends must share it: to_v6 and to_v4 throw on an
  // address of the other kind.
  const bool v6 = src.address().is_v6();
  std::uint32_t pseudo = 0;
  std::vector<std::uint8_t> addrs;
  if (v6) {
    auto s = src.address().to_v6().to_bytes();
    auto d = dst.address().to_v6().to_bytes();
    addrs.insert(addrs.end(), s.begin(), s.end());
    addrs.insert(addrs.end(), d.begin(), d.end());
  } else {
    auto s = src.address().to_v4().to_bytes();
    auto d = dst.address().to_v4().to_bytes();
    addrs.insert(addrs.end(), s.begin(), s.end());
    addrs.insert(addrs.end(), d.begin(), d.end());
  }
  if (csum_at) {
    pseudo = checksum_add(0, addrs);
    // Protocol and length as two 16-bit words serve both families: the wider IPv6 fields only add
    // zero words, which leave the sum unchanged.
    std::vector<std::uint8_t> tail(4);
    put16(tail, 0, proto);
    put16(tail, 2, static_cast<std::uint16_t>(l4.size()));
    pseudo = checksum_add(pseudo, tail);
    // The checksum field must count as zero in the sum that produces it.
    put16(l4, *csum_at, 0);
    put16(l4, *csum_at, checksum_finish(checksum_add(pseudo, l4)));
  }
  std::vector<std::uint8_t> pkt;
  if (v6) {
    pkt.assign(40, 0);
    pkt[0] = 0x60;
    // IPv6 counts only what follows its fixed header, while IPv4 below counts its own 20 bytes
    // too: an 8-byte payload gives 8 here and 28 there.
    put16(pkt, 4, static_cast<std::uint16_t>(l4.size()));
    pkt[6] = proto;
    pkt[7] = 64;
    std::memcpy(pkt.data() + 8, addrs.data(), 32);
  } else {
    pkt.assign(20, 0);
    pkt[0] = 0x45;
    put16(pkt, 2, static_cast<std::uint16_t>(20 + l4.size()));
    pkt[8] = 64;
    pkt[9] = proto;
    std::memcpy(pkt.data() + 12, addrs.data(), 8);
    // Comes after the other header fields are set, with its own field still zero from assign, and
    // before the payload is appended, because it covers the header alone.
    put16(pkt, 10, checksum_finish(checksum_add(0, pkt)));
  }
  pkt.insert(pkt.end(), l4.begin(), l4.end());
  return pkt;
}

inline std::vector<std::uint8_t> tcp_frame(const SocketAddr& src, const SocketAddr& dst,
                                           std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                           std::span<const std::uint8_t> data = {},
                                           std::uint16_t window = 65535) {
  std::vector<std::uint8_t> tcp(20);
  put16(tcp, 0, src.port());
  put16(tcp, 2, dst.port());
  put32(tcp, 4, seq);
  put32(tcp, 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  put16(tcp, 14, window);
  tcp.insert(tcp.end(), data.begin(), data.end());
  return ip_packet(src, dst, inbound::tun::kProtoTcp, std::move(tcp), 16);
}

inline std::vector<std::uint8_t> udp_frame(const SocketAddr& src, const SocketAddr& dst,
                                           std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> udp(8);
  put16(udp, 0, src.port());
  put16(udp, 2, dst.port());
  put16(udp, 4, static_cast<std::uint16_t>(8 + data.size()));
  udp.insert(udp.end(), data.begin(), data.end());
  return ip_packet(src, dst, inbound::tun::kProtoUdp, std::move(udp), 6);
}

// `packet` (IPv4 with a 20-byte header) cut at the given offsets into its payload (multiples of
// eight), each piece a fragment of identification `id`, as a sender whose MTU is too small cuts
// it.
inline std::vector<std::vector<std::uint8_t>> ipv4_fragments(
    const std::vector<std::uint8_t>& packet, const std::vector<std::size_t>& cuts,
    std::uint16_t id) {
  const std::vector<std::uint8_t> header(packet.begin(), packet.begin() + 20);
  const std::span<const std::uint8_t> payload = std::span(packet).subspan(20);
  // Piece i runs from bounds[i] to bounds[i + 1]: a 40-byte payload cut at 16 gives bounds 0, 16,
  // 40 and pieces of 16 and 24 bytes. Cuts must ascend and stay within the payload; without cuts
  // the whole payload is one piece.
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(payload.size());
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    auto f = header;
    f.insert(f.end(), payload.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
             payload.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]));
    const bool more = i + 2 < bounds.size();
    put16(f, 2, static_cast<std::uint16_t>(f.size()));
    put16(f, 4, id);
    // Offsets are stored in units of eight bytes, and 0x2000 marks that more fragments follow. For
    // the cut at 16, the two pieces get 0x2000 and 0x0002.
    put16(f, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | bounds[i] / 8));
    // The copied header still holds the checksum of the uncut packet, which must not enter the new
    // sum.
    put16(f, 10, 0);
    put16(f, 10,
          inbound::tun::checksum_finish(inbound::tun::checksum_add(0, std::span(f).first(20))));
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<std::uint8_t> icmp_echo(const SocketAddr& src, const SocketAddr& dst,
                                           std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> icmp{8, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
  put16(icmp, 4, id);
  put16(icmp, 6, seq);
  // ICMP for IPv4 has no pseudo-header, so the sum is taken here, once id and seq are in place,
  // and ip_packet gets no checksum offset.
  put16(icmp, 2, inbound::tun::checksum_finish(inbound::tun::checksum_add(0, icmp)));
  return ip_packet(src, dst, inbound::tun::kProtoIcmp, std::move(icmp), std::nullopt);
}

// The fields of a TCP segment that the core emitted.
struct TcpSeen {
  SocketAddr src;
  SocketAddr dst;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> data;
};

inline std::optional<TcpSeen> parse_tcp(std::span<const std::uint8_t> pkt) {
  auto ip = inbound::tun::IpPacket::parse(pkt);
  if (!ip || ip->protocol() != inbound::tun::kProtoTcp) return std::nullopt;
  auto p = ip->payload();
  if (p.size() < 20) return std::nullopt;
  TcpSeen s;
  s.src = SocketAddr(ip->src_addr(), get16(p, 0));
  s.dst = SocketAddr(ip->dst_addr(), get16(p, 2));
  s.seq = get32(p, 4);
  s.ack = get32(p, 8);
  s.flags = p[13];
  // The header length is in 4-byte words, so options stay out of the data: a value of 6 starts it
  // at byte 24.
  std::size_t off = (p[12] >> 4) * 4u;
  s.data.assign(p.begin() + off, p.end());
  return s;
}

// The next packet of the queue within `limit`.
inline std::optional<std::vector<std::uint8_t>> next_packet(
    inbound::tun::PacketQueue& q,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The clock is checked before the queue, so a limit of zero returns nothing even when a packet
  // is waiting.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto p = q.try_pop()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The next TCP segment of the queue, skipping anything else.
inline std::optional<TcpSeen> next_tcp(
    inbound::tun::PacketQueue& q,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait gets only what is left of one shared deadline, so a run of other packets cannot
    // stretch it. Skipped packets are popped and lost to later calls.
    auto p = next_packet(q, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
    if (!p) break;
    if (auto s = parse_tcp(*p)) return s;
  }
  return std::nullopt;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Bytes that both ends of a transfer make from the same seed; only digests are compared.
struct Pattern {
  std::uint64_t state;
  // Xorshift never leaves a zero state, so the lowest bit is forced on. Seeds 2 and 3 therefore
  // give the same bytes.
  explicit Pattern(std::uint64_t seed) : state(seed | 1) {}
  std::uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state);
  }
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) b = next();
  }
};

// FNV-1a over everything added.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::span<const std::uint8_t> p) {
    for (std::uint8_t b : p) h = (h ^ b) * 1099511628211ull;
  }
};

inline std::uint64_t pattern_digest(std::uint64_t seed, std::size_t n) {
  Pattern pat(seed);
  Digest d;
  std::vector<std::uint8_t> buf(65536);
  while (n > 0) {
    // One 64 KiB buffer serves any n: 100000 bytes go as 65536 and then 34464. Generator and hash
    // both carry their state across pieces, so the split does not change the digest.
    std::size_t k = std::min(n, buf.size());
    pat.fill(std::span(buf).first(k));
    d.add(std::span(buf).first(k));
    n -= k;
  }
  return d.h;
}

}  // namespace tarvonic::testing
