#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/spin_lock.hpp"

namespace tarvonic::dns {

// A least-recently-used map of fixed capacity; not synchronised, except that `get_shared` may
// run on several threads at once.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity), index_(capacity) {}

  // The value, made the most recent; nullptr when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // As `get`, safe alongside other `get_shared` calls on other threads but no other call: the
  // index is only read, and the move to the front takes a lock of its own.
  // `key` may be of any type the map's hash and equality take (when both are transparent).
  template <class Q>
  const V* get_shared(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    {
      std::lock_guard lock(order_lock_);
      entries_.splice(entries_.begin(), entries_, it->second);
    }
    return &it->second->second;
  }

  // The value without touching recency.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Replaces and refreshes an existing key; a new key evicts the least recent entries until
  // fewer than `capacity` remain.
  void insert(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    while (!entries_.empty() && entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
  }

  bool remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<K, typename Entries::iterator, Hash, Eq> index_;
  common::SpinLock order_lock_;
};

}  // namespace tarvonic::dns
