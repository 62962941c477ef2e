#pragma once

// Reading a parsed TOML tree into records, written by hand because the configuration's error
// texts ("missing field `x`", "invalid type: <found>, expected <what>", ...) are part of the
// product and toml++ has no such layer.

#include <toml++/toml.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/toml_error.hpp"

namespace tarvonic::app {

// A node of the parsed document with the dotted key path that leads to it.
class TomlValue {
 public:
  TomlValue(const toml::node& node, std::string path) : node_(&node), path_(std::move(path)) {}

  const toml::node& node() const { return *node_; }
  const std::string& path() const { return path_; }

  TomlValue member(std::string_view key, const toml::node& node) const;
  TomlValue element(std::size_t index, const toml::node& node) const;

  // An error at this value: its path and, below the document root, its position.
  TomlError error(std::string message) const;

 private:
  const toml::node* node_;
  std::string path_;
};

// The <found> part of the type and value errors: "integer `5`", "string \"a\"", "sequence", "map".
std::string describe(const toml::node& node);

// Whether the key at the end of a path holds a secret (a password, key or token), whose value
// no error text may quote.
bool is_secret_path(std::string_view path);

// The type and value errors; under a secret key <found> names the type alone.
TomlError invalid_type(const TomlValue& value, std::string_view expected);
TomlError invalid_value(const TomlValue& value, std::string_view expected);
TomlError invalid_length(const TomlValue& value, std::size_t length, std::string_view expected);

// Tables and date-times: both show as "map" in messages, and a date-time reads as a table with
// none of a record's keys.
bool is_map(const toml::node& node);

Read<bool> read_bool(const TomlValue& value);
Read<std::string> read_string(const TomlValue& value);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return "u64";
  } else {
    static_assert(std::same_as<T, std::int32_t>, "no message name for this integer type");
    return "i32";
  }
}

// A TOML integer inside the range of T.
template <std::integral T>
Read<T> read_int(const TomlValue& value) {
  const auto* integer = value.node().as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(value, integer_name<T>()));
  std::int64_t v = integer->get();
  if (!std::in_range<T>(v)) return std::unexpected(invalid_value(value, integer_name<T>()));
  return static_cast<T>(v);
}

// An array whose every element reads with Elem; the first bad element decides.
template <auto Elem>
auto read_seq(const TomlValue& value)
    -> Read<std::vector<typename decltype(Elem(value))::value_type>> {
  using T = typename decltype(Elem(value))::value_type;
  const auto* array = value.node().as_array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = Elem(value.element(i, *array->get(i)));
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

// One key of a table with its value.
struct TomlEntry {
  std::string_view key;
  TomlValue value;
};

// The keys of a table in document order (toml++ keeps them sorted by name).
std::vector<TomlEntry> entries_in_order(const TomlValue& table);

// How a record shows in messages and which of its forms are accepted.
struct RecordShape {
  std::string_view name;            // "Tun": expectation "struct Tun"
  std::size_t positional_min = 0;   // leading values an array form must give
  bool deny_unknown = false;        // another key is "unknown field `k`, expected ..."
  bool short_length_plain = false;  // a short array expects "struct <name>" without the count
};

struct FieldSpec {
  std::string_view name;
  bool required = false;  // absent from a table: "missing field `name`"
};

// Reads field `index` of the record from `value`.
using FieldReader = std::function<Read<void>(std::size_t index, const TomlValue& value)>;

// The walk shared by every record: a table's keys in the given order, or an array's values in
// field order. The fields' own absent values are left to the caller's initial record.
Read<void> read_record_entries(const TomlValue& owner, std::span<const TomlEntry> entries,
                               const RecordShape& shape, std::span<const FieldSpec> fields,
                               const FieldReader& read);
Read<void> read_record(const TomlValue& value, const RecordShape& shape,
                       std::span<const FieldSpec> fields, const FieldReader& read);

template <class R>
struct Field {
  FieldSpec key;
  Read<void> (*read)(const TomlValue& value, R& record);
};

template <class>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using Record = R;
};

// A field reader that stores what Reader gives into Member.
template <auto Member, auto Reader>
Read<void> set(const TomlValue& value, typename MemberOf<decltype(Member)>::Record& record) {
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

template <auto Member, auto Reader>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view name,
                                                                   bool required = false) {
  return {{name, required}, &set<Member, Reader>};
}

template <class R, std::size_t N>
Read<R> read_struct(const TomlValue& value, const RecordShape& shape,
                    const std::array<Field<R>, N>& fields, R record = {}) {
  std::array<FieldSpec, N> specs;
  for (std::size_t i = 0; i < N; ++i) specs[i] = fields[i].key;
  auto done = read_record(value, shape, specs, [&](std::size_t index, const TomlValue& v) {
    return fields[index].read(v, record);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

}  // namespace tarvonic::app
