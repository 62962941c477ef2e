/*
 * Stores DNS responses by question and hands out copies whose TTLs count down with the clock. put
 * asks lifetime for the smallest TTL and stores an absolute expiry; get turns what is left of that
 * time back into seconds. Both build their key with key_of, so a name in upper or lower case
 * reaches the same entry. One mutex guards the map, even for reads, because a hit in get also
 * reorders it.
 */
#include "dravik/dns/cache.hpp"

#include <algorithm>
#include <limits>

namespace tarvonic::dns {

namespace {
void set_ttls(std::vector<Record>& records, std::uint32_t ttl) {
  for (auto& r : records) {
    // An OPT record's TTL field holds EDNS flags, not a time.
    if (r.type != RecordType::OPT) r.ttl = ttl;
  }
}
}  // namespace

DnsCache::DnsCache(std::size_t capacity, Clock clock) : clock_(std::move(clock)), map_(capacity) {}

std::size_t DnsCache::KeyHash::operator()(const Key& k) const {
  // The type sits above the 16 bits of the class, so the two can't overlap: type 28 and class 1
  // give 28 * 65536 + 1 = 1835009 before the multiply.
  std::size_t h = (std::size_t{k.type} << 16 | k.dns_class) * 0x9e3779b97f4a7c15ULL;
  for (const auto& label : k.labels) {
    // The label's length goes in too, so label boundaries change the hash.
    h = (h ^ std::hash<std::string>{}(label)) * 0x100000001b3ULL + label.size();
  }
  return h;
}

DnsCache::Key DnsCache::key_of(const Query& query) {
  std::vector<std::string> labels = query.name.labels();
  for (auto& label : labels) {
    for (char& c : label) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return Key{std::move(labels), static_cast<std::uint16_t>(query.type),
             static_cast<std::uint16_t>(query.dns_class)};
}

std::optional<std::uint32_t> DnsCache::lifetime(const Message& response) {
  if (response.answers.empty() || response.header.truncated) return std::nullopt;
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const Record& r : *section) {
      if (r.type != RecordType::OPT) least = std::min(least, r.ttl);
    }
  }
  if (least == 0) return std::nullopt;
  return least;
}

void DnsCache::put(const Query& query, const Message& response) {
  auto least = lifetime(response);
  if (!least) return;
  auto ttl = std::chrono::seconds(*least);
  std::lock_guard lock(mutex_);
  map_.insert(key_of(query), Entry{response, clock_() + ttl});
}

std::optional<Message> DnsCache::get(const Query& query) {
  std::optional<Message> copy;
  {
    std::lock_guard lock(mutex_);
    Key key = key_of(query);
    Entry* entry = map_.get(key);
    if (entry == nullptr) return std::nullopt;
    // entry points into the map, so the response is copied out before the removal below can
    // destroy it and before the lock is released.
    copy = entry->response;
    auto now = clock_();
    std::uint32_t left = 0;
    if (now < entry->expiry) {
      // Rounds down: a TTL of 300 read 10.4 seconds later has 289.6 left and goes out as 289. With
      // 0.4 left it becomes 0, a miss below, though the entry stays until its expiry.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry->expiry - now).count();
      left = static_cast<std::uint32_t>(
          std::min<std::int64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
    } else {
      map_.remove(key);
    }
    set_ttls(copy->answers, left);
    set_ttls(copy->authorities, left);
    set_ttls(copy->additionals, left);
  }
  if (copy->answers.empty() || copy->answers.front().ttl == 0) return std::nullopt;
  return copy;
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

bool DnsCache::contains(const Query& query) const {
  std::lock_guard lock(mutex_);
  return map_.peek(key_of(query)) != nullptr;
}

}  // namespace tarvonic::dns
