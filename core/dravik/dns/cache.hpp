#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dns/lru_map.hpp"
#include "dravik/dns/message.hpp"

namespace tarvonic::dns {

// The resolver's answer cache: responses keyed by question, kept until the smallest TTL of their
// records runs out. Safe to share between tasks; each call holds the lock only for itself.
class DnsCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DnsCache(
      std::size_t capacity = kCapacity,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Keeps a copy of `response` for its smallest record TTL (OPT aside), unless it has no answer,
  // is truncated, or a TTL is 0.
  void put(const Query& query, const Message& response);
  // A copy with every TTL set to the whole seconds left, which is never more than the record
  // came with; a miss when less than one second is left (an expired entry is removed).
  std::optional<Message> get(const Query& query);

  // How long `response` may be kept: its smallest record TTL (OPT aside); none when it must not
  // be kept at all.
  static std::optional<std::uint32_t> lifetime(const Message& response);

  std::size_t size() const;
  bool contains(const Query& query) const;

 private:
  struct Key {
    // Labels folded to lower case, kept apart: "a\.b" (one label) is not "a.b" (two).
    std::vector<std::string> labels;
    std::uint16_t type;
    std::uint16_t dns_class;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Message response;
    std::chrono::steady_clock::time_point expiry;
  };
  static Key key_of(const Query& query);

  Clock clock_;
  mutable std::mutex mutex_;
  LruMap<Key, Entry, KeyHash> map_;
};

}  // namespace tarvonic::dns
