#pragma once

// The rules every entity follows: one field table (key, member) drives the generic decoder and
// encoder. A member's type says its kind and initial state: std::optional<K> starts as none,
// Required<K> starts unset, and any other K starts with the value the entity declares.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "entities/json_convert.hpp"

namespace appcore::entities {

// A structural fault of an entity's JSON: a list or map field holding another kind, a list
// element that does not convert, or a body that is not an object.
class EntityDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required field read or encoded while unset.
class RequiredFieldError : public std::logic_error {
 public:
  RequiredFieldError(std::string_view entity, std::string_view key)
      : std::logic_error(std::string(entity) + "." + std::string(key) + " is required but unset") {}
};

// A field that starts unset: reading or encoding it before a value arrives is an error naming
// the entity and the key.
template <class T>
class Required {
 public:
  Required(std::string_view entity, std::string_view key) : entity_(entity), key_(key) {}

  Required& operator=(T value) {
    value_ = std::move(value);
    return *this;
  }
  bool isSet() const { return value_.has_value(); }
  const T& get() const {
    if (!value_) throw RequiredFieldError(entity_, key_);
    return *value_;
  }
  T& get() {
    if (!value_) throw RequiredFieldError(entity_, key_);
    return *value_;
  }
  const T& operator*() const { return get(); }
  T& operator*() { return get(); }
  const T* operator->() const { return &get(); }
  T* operator->() { return &get(); }

 private:
  std::optional<T> value_;
  std::string_view entity_;
  std::string_view key_;
};

// One row of an entity's field table.
template <class E, class M>
struct Field {
  std::string_view key;
  M E::*member;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class M>
struct FieldKind {
  using type = M;
};
template <class K>
struct FieldKind<std::optional<K>> {
  using type = K;
};
template <class K>
struct FieldKind<Required<K>> {
  using type = K;
};

std::string describe(const Json& value);

template <class K>
Json encodeValue(const K& value) {
  if constexpr (JsonEntity<K>) {
    return value.toJson();
  } else if constexpr (std::is_same_v<K, JsonMap>) {
    return value.object;
  } else if constexpr (IsVector<K>::value) {
    Json list = Json::array();
    for (const auto& element : value) list.push_back(encodeValue(element));
    return list;
  } else {
    return Json(value);
  }
}

template <class M>
Json encodeField(const M& member) {
  if constexpr (std::is_same_v<M, std::optional<typename FieldKind<M>::type>>) {
    return member ? encodeValue(*member) : Json(nullptr);
  } else if constexpr (std::is_same_v<M, Required<typename FieldKind<M>::type>>) {
    return encodeValue(member.get());
  } else {
    return encodeValue(member);
  }
}

// Decodes one field from its raw value (null when the key is missing).
template <class E, class M>
void decodeField(M& member, std::string_view key, const Json& value) {
  using K = typename FieldKind<M>::type;
  if constexpr (IsVector<K>::value) {
    using Element = typename K::value_type;
    if (value.is_null()) return;
    if (!value.is_array()) {
      throw EntityDecodeError(std::string(E::kTypeName) + "." + std::string(key) +
                              ": expected a list, found " + describe(value));
    }
    K list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = jsonConvert().convert<Element>(value[i]);
      if (!element) {
        throw EntityDecodeError(std::string(E::kTypeName) + "." + std::string(key) + "[" +
                                std::to_string(i) + "]: " + describe(value[i]) +
                                " does not convert to " + typeName<Element>());
      }
      list.push_back(std::move(*element));
    }
    member = std::move(list);
  } else if constexpr (std::is_same_v<K, JsonMap>) {
    if (value.is_null()) return;
    if (!value.is_object()) {
      throw EntityDecodeError(std::string(E::kTypeName) + "." + std::string(key) +
                              ": expected a map, found " + describe(value));
    }
    member = JsonMap{value};
  } else if constexpr (std::is_same_v<K, Json>) {
    if (!value.is_null()) member = value;
  } else {
    if (auto converted = jsonConvert().convert<K>(value)) member = std::move(*converted);
  }
}

}  // namespace detail

// The decoder, encoder and text form shared by every entity E. E declares kTypeName, its
// members and kFields, its field table in key order.
template <class E>
struct Entity {
  // Fields are read in key order; a missing key counts as null. Structural faults throw.
  static E fromJson(const Json& object) {
    if (!object.is_object()) {
      throw EntityDecodeError(std::string(E::kTypeName) + ": expected an object, found " +
                              detail::describe(object));
    }
    E entity;
    static const Json null_value;
    std::apply(
        [&](const auto&... field) {
          (
              [&](const auto& f) {
                auto it = object.find(f.key);
                detail::decodeField<E>(entity.*(f.member), f.key,
                                       it == object.end() ? null_value : *it);
              }(field),
              ...);
        },
        E::kFields);
    return entity;
  }

  // Every key in table order; none as null. An unset required field throws.
  Json toJson() const {
    const E& self = static_cast<const E&>(*this);
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) {
          ((object[std::string(field.key)] = detail::encodeField(self.*(field.member))), ...);
        },
        E::kFields);
    return object;
  }

  // The JSON text of the encoded object.
  std::string toString() const { return toJson().dump(); }
};

}  // namespace appcore::entities
