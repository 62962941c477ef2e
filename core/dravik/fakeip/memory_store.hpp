#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravik/dns/lru_map.hpp"
#include "dravik/fakeip/fake_ip_store.hpp"

namespace tarvonic::fakeip {

// Pairs in one LRU map: name -> decimal address number and number -> name. Names and numbers
// are keys of different kinds, so a name that reads as a number never meets an address's entry.
// Each entry has its own recency, so eviction can leave half a pair behind.
class MemoryStore : public FakeIpStore {
 public:
  explicit MemoryStore(std::size_t capacity) : map_(capacity) {}

  std::optional<Ipv4Addr> get_by_host(std::string host) override;
  std::optional<Ipv4Addr> get_by_host_shared(const std::string& host) override;
  void put_by_host(std::string host, Ipv4Addr ip) override;
  std::optional<std::string> get_by_ip(Ipv4Addr ip) override;
  void put_by_ip(Ipv4Addr ip, std::string host) override;
  void del_by_ip(Ipv4Addr ip) override;
  bool exist(Ipv4Addr ip) override;

  std::size_t size() const { return map_.size(); }
  // Whether the name's entry is present, without touching recency.
  bool has_host(const std::string& host) const { return map_.peek(host_key(host)) != nullptr; }

 private:
  struct Key {
    bool is_ip = false;
    std::string text;
    bool operator==(const Key&) const = default;
  };
  // A key looked up without copying its text.
  struct KeyView {
    bool is_ip = false;
    std::string_view text;
  };
  static KeyView view(const Key& k) { return {k.is_ip, k.text}; }
  static KeyView view(const KeyView& k) { return k; }
  struct KeyHash {
    using is_transparent = void;
    template <class K>
    std::size_t operator()(const K& k) const {
      KeyView v = view(k);
      return std::hash<std::string_view>{}(v.text) ^ static_cast<std::size_t>(v.is_ip);
    }
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a);
      KeyView y = view(b);
      return x.is_ip == y.is_ip && x.text == y.text;
    }
  };
  static Key host_key(std::string host) { return Key{false, std::move(host)}; }
  static Key ip_key(std::uint32_t number) { return Key{true, std::to_string(number)}; }
  template <class Name, class Get>
  std::optional<Ipv4Addr> address_of(const Name& name, Get get);

  dns::LruMap<Key, std::string, KeyHash, KeyEq> map_;
};

}  // namespace tarvonic::fakeip
