#pragma once

// The values that cross the method channel: null, Boolean, 64-bit integer, double, text, bytes,
// list and a map with text keys that keeps its insertion order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zyvra::method_channel {

class Value;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;

// Keys in insertion order; setting a present key replaces its value in place.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  void set(std::string key, Value value);
  // Null for a missing key is not the same as a null value: find tells them apart.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, real, text, bytes, list, map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : data_(static_cast<std::int64_t>(v)) {}
  Value(double v) : data_(v) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(Bytes v) : data_(std::move(v)) {}
  Value(List v) : data_(std::move(v)) {}
  Value(Map v) : data_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // The held value, or nullptr when the value is of another kind. Integers and doubles are
  // distinct kinds: 1 is no double and 1.0 no integer.
  const bool* asBool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&data_); }
  const double* asDouble() const { return std::get_if<double>(&data_); }
  const std::string* asString() const { return std::get_if<std::string>(&data_); }
  const Bytes* asBytes() const { return std::get_if<Bytes>(&data_); }
  const List* asList() const { return std::get_if<List>(&data_); }
  const Map* asMap() const { return std::get_if<Map>(&data_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map> data_;
};

// A rendering for log records, in the form the system prints values: a top-level text as it
// stands, texts inside collections quoted, ["a", "b"], ["key": 1], [:] for an empty map, null.
std::string describe(const Value& value);

}  // namespace zyvra::method_channel
