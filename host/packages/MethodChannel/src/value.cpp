/*
 * Keeps a map as a vector of pairs searched from the front: insertion order survives, and a lookup
 * takes time linear in the size.
 */
#include "MethodChannel/value.hpp"

#include <algorithm>

namespace zyvra::method_channel {

Map::Map(std::initializer_list<Entry> entries) {
  // Goes through set, so the last of repeated keys wins: a=1, b=2, a=3 gives a=3, b=2.
  for (const auto& entry : entries) set(entry.first, entry.second);
}

void Map::set(std::string key, Value value) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.first == key; });
  if (found != entries_.end()) {
    found->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

// The pointer leads into the vector, so adding a key may invalidate it.
const Value* Map::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Order counts: the same entries inserted in another order are not equal.
bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

// Kinds are compared before contents, so 1 and 1.0 differ.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace zyvra::method_channel
