#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "dravik/dns/domain_trie.hpp"
#include "dravik/fakeip/fake_ip_store.hpp"
#include "dravik/net/ip_net.hpp"

namespace tarvonic::fakeip {

// Hands every name an address of its own from a private IPv4 network and keeps the pairs for the
// reverse mapping. Not synchronised: share it as a `SharedFakeIpPool`.
class FakeIpPool {
 public:
  // `size` sets the memory store's room (2 * size entries); `persistent` selects the cache file.
  // Fails with "ipnet don't have valid ip" for prefixes 0, 31 and 32, and with
  // "cachefile is not initialized" when persistence is asked for without an open store.
  static Result<FakeIpPool> create(std::uint64_t size,
                                   std::shared_ptr<const dns::DomainTrie> filter,
                                   net::Ipv4Net network, bool persistent);

  // The address paired with `host`, pairing a free (or, when full, the next) address if none. A
  // stored address outside this pool's range counts as none.
  Ipv4Addr lookup(std::string host);
  // The address `host` is already paired with, found as `lookup` finds it; safe on several
  // threads at once while no other call runs. None when the store cannot read that way.
  std::optional<Ipv4Addr> lookup_paired(const std::string& host);
  // From the first handed-out address up to and including the broadcast address.
  bool is_fake_ip(Ipv4Addr ip) const;

  FakeIpStore& store() { return *store_; }
  // Names that never get a fake address; null when there is no filter.
  const std::shared_ptr<const dns::DomainTrie>& filter() const { return filter_; }
  const net::Ipv4Net& network() const { return network_; }
  Ipv4Addr min() const { return Ipv4Addr(min_); }
  Ipv4Addr max() const { return Ipv4Addr(max_); }
  Ipv4Addr gateway() const { return Ipv4Addr(gateway_); }
  std::uint32_t offset() const { return offset_; }

 private:
  FakeIpPool() = default;
  // Whether `ip` is one of the addresses this pool hands out.
  bool in_range(Ipv4Addr ip) const;

  std::unique_ptr<FakeIpStore> store_;
  std::shared_ptr<const dns::DomainTrie> filter_;
  std::uint32_t max_ = 0;
  std::uint32_t min_ = 0;
  std::uint32_t gateway_ = 0;
  std::uint32_t offset_ = 0;
  net::Ipv4Net network_;
  bool persistent_ = false;
  // Set once a scan of a persistent pool found every address paired.
  bool full_ = false;
};

// The one pool of a running core behind its lock; every use holds the lock for one whole call and
// never across a wait.
class SharedFakeIpPool {
 public:
  explicit SharedFakeIpPool(FakeIpPool pool) : pool_(std::move(pool)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(pool_);
  }

  // `lookup` of the pool. Names already paired, nearly every query, are found under a shared
  // lock, so the workers answering them do not queue behind one another.
  Ipv4Addr lookup(std::string host) {
    {
      std::shared_lock lock(mutex_);
      if (auto ip = pool_.lookup_paired(host)) return *ip;
    }
    std::unique_lock lock(mutex_);
    return pool_.lookup(std::move(host));
  }

  // Set when the pool is made and never changed, so read without the lock.
  const std::shared_ptr<const dns::DomainTrie>& filter() const { return pool_.filter(); }

 private:
  std::shared_mutex mutex_;
  FakeIpPool pool_;
};

}  // namespace tarvonic::fakeip
