#pragma once

#include <cstddef>
#include <string>

#include "dravik/dns/lru_map.hpp"
#include "dravik/fakeip/fake_ip_store.hpp"

namespace tarvonic::fakeip {

// Pairs in one LRU map of texts: name -> decimal address number and number -> name. Each entry
// has its own recency, so eviction can leave half a pair behind.
class MemoryStore : public FakeIpStore {
 public:
  explicit MemoryStore(std::size_t capacity) : map_(capacity) {}

  std::optional<Ipv4Addr> get_by_host(std::string host) override;
  void put_by_host(std::string host, Ipv4Addr ip) override;
  std::optional<std::string> get_by_ip(Ipv4Addr ip) override;
  void put_by_ip(Ipv4Addr ip, std::string host) override;
  void del_by_ip(Ipv4Addr ip) override;
  bool exist(Ipv4Addr ip) override;

  std::size_t size() const { return map_.size(); }
  // Whether `key` is present, without touching recency.
  bool has_key(const std::string& key) const { return map_.peek(key) != nullptr; }

 private:
  dns::LruMap<std::string, std::string> map_;
};

}  // namespace tarvonic::fakeip
