#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dravik/dns/lru_map.hpp"
#include "dravik/dns/message.hpp"

namespace tarvonic::dns {

// The resolver's answer cache: responses keyed by question, kept until the first answer's TTL
// runs out. Safe to share between tasks; each call holds the lock only for itself.
class DnsCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DnsCache(
      std::size_t capacity = kCapacity,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Keeps a copy of `response` unless it has no answer or its first answer's TTL is 0.
  void put(const Query& query, const Message& response);
  // A copy with every TTL set to the whole seconds left; a miss when less than one second is left
  // (an expired entry is removed).
  std::optional<Message> get(const Query& query);

  std::size_t size() const;
  bool contains(const Query& query) const;

 private:
  struct Key {
    std::string name;  // folded to lower case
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
