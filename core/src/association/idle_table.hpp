#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace tarvonic::association {

// A least-recently-used map whose entries expire when left untouched for longer than the idle
// limit. Every lookup and insertion first drops the expired entries, oldest first; an insertion
// into a full table drops the least recently used entry. Not synchronised.
template <class K, class V, class Hash = std::hash<K>>
class IdleTable {
 public:
  using Clock = std::chrono::steady_clock;

  IdleTable(Clock::duration idle_limit, std::size_t capacity)
      : idle_limit_(idle_limit), capacity_(capacity) {}

  // The value, touched at `now`; nullptr when absent or expired.
  V* get(const K& key, Clock::time_point now) {
    remove_expired(now);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    it->second->last_access = now;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->value;
  }

  // Adds a key that is not in the table.
  void insert(K key, V value, Clock::time_point now) {
    remove_expired(now);
    while (!entries_.empty() && entries_.size() >= capacity_) pop_oldest();
    entries_.push_front(Entry{std::move(key), std::move(value), now});
    index_.emplace(entries_.front().key, entries_.begin());
  }

  // Drops every expired entry; returns how many.
  std::size_t remove_expired(Clock::time_point now) {
    std::size_t removed = 0;
    while (!entries_.empty() && entries_.back().last_access + idle_limit_ < now) {
      pop_oldest();
      ++removed;
    }
    return removed;
  }

  bool contains(const K& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  Clock::duration idle_limit() const { return idle_limit_; }

 private:
  struct Entry {
    K key;
    V value;
    Clock::time_point last_access;
  };
  using Entries = std::list<Entry>;

  void pop_oldest() {
    index_.erase(entries_.back().key);
    // Taken out before it is destroyed, so a value's destructor never sees a half-changed table.
    Entries gone;
    gone.splice(gone.begin(), entries_, std::prev(entries_.end()));
  }

  Clock::duration idle_limit_;
  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<K, typename Entries::iterator, Hash> index_;
};

}  // namespace tarvonic::association
