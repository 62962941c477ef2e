/*
 * Collects IPv4 fragments by source, destination, identification and protocol, and returns a
 * rebuilt packet when no byte is lacking. For each piece, add expires old entries, tests the piece
 * against those held, copies it to its offset and asks complete whether join can run. A piece that
 * contradicts the others discards the whole entry. Nothing here locks, so calls from several
 * threads need outside ordering.
 */
#include "inbound/tun/ipv4_reassembly.hpp"

#include <algorithm>

#include "inbound/tun/ip_packet.hpp"

namespace tarvonic::inbound::tun {

namespace {

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;
constexpr std::size_t kMaxTotalLen = 65535;

}  // namespace

std::optional<std::vector<std::uint8_t>> Ipv4Reassembler::add(std::span<const std::uint8_t> packet,
                                                              Clock::time_point now) {
  // Expiring first makes room before the capacity test and keeps a reused identification from
  // meeting pieces of a stale datagram.
  expire(now);
  const std::size_t header_len = (packet[0] & 0x0f) * 4u;
  const std::size_t total_len = load_be16(packet.data() + 2);
  const std::uint16_t frag = load_be16(packet.data() + 6);
  const bool more = (frag & kMoreFragments) != 0;
  // The offset field counts units of eight bytes: 185 stands for byte 1480.
  const std::size_t begin = static_cast<std::size_t>(frag & kOffsetMask) * 8;
  const auto data = packet.subspan(header_len, total_len - header_len);
  const std::size_t end = begin + data.size();
  const Key key{load_be32(packet.data() + 12), load_be32(packet.data() + 16),
                load_be16(packet.data() + 4), packet[9]};

  auto it = table_.find(key);
  // Pieces other than the last come in multiples of eight bytes; nothing reaches past 64 KiB.
  const bool malformed =
      data.empty() || (more && data.size() % 8 != 0) || header_len + end > kMaxTotalLen;
  if (malformed) {
    if (it != table_.end()) table_.erase(it);
    ++dropped_;
    return std::nullopt;
  }
  if (it == table_.end()) {
    // A full table turns away new datagrams only; pieces of those already held are still taken.
    if (table_.size() >= limits_.max_datagrams) {
      ++dropped_;
      return std::nullopt;
    }
    // The time-out runs from the first piece to arrive, and later pieces do not renew it.
    it = table_.emplace(key, Partial{now, {}, {}, {}, std::nullopt}).first;
  }
  Partial& p = it->second;
  // A piece sent twice is no news; one that overlaps others differently makes the datagram
  // ambiguous, and it is dropped rather than guessed at.
  for (const auto& piece : p.pieces) {
    if (piece.begin == begin && piece.end == end) return std::nullopt;
    // The ranges are half-open: 0 to 1480 and 1480 to 2960 only touch, while 1472 to 2960 would
    // overlap the first.
    if (begin < piece.end && piece.begin < end) {
      table_.erase(it);
      ++dropped_;
      return std::nullopt;
    }
  }
  if (!more) {
    if (p.total && *p.total != end) {
      table_.erase(it);
      ++dropped_;
      return std::nullopt;
    }
    p.total = end;
  }
  // Pieces come in any order, so both cases count: this piece passes a known end, or the end just
  // learned lies before a piece already held.
  const bool past_end = (p.total && end > *p.total) ||
                        std::any_of(p.pieces.begin(), p.pieces.end(), [&](const Piece& piece) {
                          return p.total && piece.end > *p.total;
                        });
  if (past_end) {
    table_.erase(it);
    ++dropped_;
    return std::nullopt;
  }
  // A piece that comes early leaves a zero-filled gap before it, so the payload's size says
  // nothing about completeness.
  if (p.payload.size() < end) p.payload.resize(end);
  std::copy(data.begin(), data.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(begin));
  p.pieces.push_back(Piece{begin, end});
  if (begin == 0) p.header.assign(packet.begin(), packet.begin() + header_len);
  if (!complete(p)) return std::nullopt;
  auto whole = join(p);
  table_.erase(it);
  return whole;
}

void Ipv4Reassembler::expire(Clock::time_point now) {
  dropped_ += std::erase_if(
      table_, [&](const auto& kv) { return now - kv.second.started >= limits_.timeout; });
}

bool Ipv4Reassembler::complete(const Partial& p) {
  if (!p.total || p.header.empty()) return false;
  std::size_t covered = 0;
  for (const auto& piece : p.pieces) covered += piece.end - piece.begin;
  // Pieces never overlap, so covering the length is covering every byte.
  return covered == *p.total;
}

std::vector<std::uint8_t> Ipv4Reassembler::join(Partial& p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.header.size() + p.payload.size());
  out.assign(p.header.begin(), p.header.end());
  out.insert(out.end(), p.payload.begin(), p.payload.begin() + *p.total);
  store_be16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
  store_be16(out.data() + 6, 0);
  // The checksum field must be zero while the header is summed again, after its length and
  // fragment fields have changed.
  store_be16(out.data() + 10, 0);
  store_be16(out.data() + 10,
             checksum_finish(checksum_add(0, std::span(out).first(p.header.size()))));
  return out;
}

}  // namespace tarvonic::inbound::tun
