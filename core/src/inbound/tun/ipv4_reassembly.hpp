#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tarvonic::inbound::tun {

// Puts fragmented IPv4 datagrams back together, so that a datagram larger than the link's MTU
// reaches its protocol whole. The table is bounded; a datagram whose pieces do not all arrive
// within the time-out, or that finds the table full, is dropped and counted.
class Ipv4Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_datagrams = 64;
    // As long as the Linux kernel waits for the rest of a datagram.
    Clock::duration timeout = std::chrono::seconds(30);
  };

  Ipv4Reassembler() = default;
  explicit Ipv4Reassembler(Limits limits) : limits_(limits) {}

  // One checked IPv4 fragment (the header's lengths already match the frame). Gives the whole
  // datagram as a packet without fragmentation once its last missing piece is in.
  std::optional<std::vector<std::uint8_t>> add(std::span<const std::uint8_t> packet,
                                               Clock::time_point now);

  // Drops the datagrams that waited past the time-out.
  void expire(Clock::time_point now);

  std::size_t pending() const { return table_.size(); }
  // Datagrams given up: the table was full, the time-out passed, or the pieces did not fit.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Key {
    std::uint32_t src;
    std::uint32_t dst;
    std::uint16_t id;
    std::uint8_t protocol;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>{}((std::uint64_t{k.src} << 32) ^ k.dst) ^
             (std::size_t{k.id} << 8 | k.protocol);
    }
  };
  struct Piece {
    std::size_t begin;
    std::size_t end;
  };
  struct Partial {
    Clock::time_point started;
    std::vector<std::uint8_t> header;  // the first fragment's, once it is in
    std::vector<std::uint8_t> payload;
    std::vector<Piece> pieces;
    std::optional<std::size_t> total;  // known once the last fragment is in
  };

  static bool complete(const Partial& p);
  static std::vector<std::uint8_t> join(Partial& p);

  Limits limits_;
  std::unordered_map<Key, Partial, KeyHash> table_;
  std::uint64_t dropped_ = 0;
};

}  // namespace tarvonic::inbound::tun
