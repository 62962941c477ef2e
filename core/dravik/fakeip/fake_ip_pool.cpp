#include "dravik/fakeip/fake_ip_pool.hpp"

#include <algorithm>
#include <limits>

#include "dravik/fakeip/memory_store.hpp"
#include "dravik/profile/cache_file.hpp"

namespace tarvonic::fakeip {

Result<FakeIpPool> FakeIpPool::create(std::uint64_t size,
                                      std::shared_ptr<const dns::DomainTrie> filter,
                                      net::Ipv4Net network, bool persistent) {
  unsigned host_bits = 32u - network.prefix;
  std::uint32_t count = std::uint32_t{1} << (host_bits % 32);
  if (static_cast<std::int32_t>(count - 2) < 1) {
    return fail(ErrorKind::Other, "ipnet don't have valid ip");
  }
  std::uint32_t mask = host_bits >= 32 ? 0 : ~std::uint32_t{0} << host_bits;
  std::uint32_t base = network.addr.to_uint() & mask;

  FakeIpPool pool;
  if (persistent) {
    auto file = profile::CacheFile::create();
    if (!file) return fail(file.error());
    pool.store_ = std::make_unique<profile::CacheFile>(std::move(*file));
  } else {
    std::uint64_t capacity =
        std::min<std::uint64_t>(size, std::numeric_limits<std::size_t>::max() / 2) * 2;
    pool.store_ = std::make_unique<MemoryStore>(static_cast<std::size_t>(capacity));
  }
  pool.filter_ = std::move(filter);
  pool.max_ = base + count - 1;
  pool.min_ = base + 2;
  pool.gateway_ = base + 1;
  pool.offset_ = 0;
  pool.network_ = network;
  pool.persistent_ = persistent;
  return pool;
}

Ipv4Addr FakeIpPool::lookup(std::string host) {
  // A pair from an earlier run in another range is stale: the name gets a fresh address here.
  if (auto ip = store_->get_by_host(host); ip && in_range(*ip)) return *ip;

  std::uint32_t n = max_ - min_;
  std::uint32_t start = offset_;
  std::uint32_t i = start;
  bool full = full_;
  while (!full && store_->exist(Ipv4Addr(min_ + i))) {
    i = (i + 1) % n;
    offset_ = i;
    if (i == start) full = true;
  }
  // Only the pool frees addresses of the cache file, by reuse, so a pool found full stays full
  // and later names skip the scan of every address. The memory store frees entries by itself.
  full_ = full && persistent_;
  if (full) {
    offset_ = (start + 1 == n) ? 0 : start + 1;
    store_->del_by_ip(Ipv4Addr(min_ + offset_));
  }
  Ipv4Addr ip(min_ + offset_);
  store_->put_by_ip(ip, host);
  store_->put_by_host(std::move(host), ip);
  return ip;
}

std::optional<Ipv4Addr> FakeIpPool::lookup_paired(const std::string& host) {
  if (auto ip = store_->get_by_host_shared(host); ip && in_range(*ip)) return *ip;
  return std::nullopt;
}

bool FakeIpPool::in_range(Ipv4Addr ip) const {
  std::uint32_t v = ip.to_uint();
  return v >= min_ && v < max_;
}

bool FakeIpPool::is_fake_ip(Ipv4Addr ip) const {
  std::uint32_t v = ip.to_uint();
  return v >= min_ && v <= max_;
}

}  // namespace tarvonic::fakeip
