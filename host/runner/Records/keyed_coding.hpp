#pragma once

// Strict keyed coding of the application's records over JSON documents. Kinds are never coerced:
// a number is no text and a real is no integer. Written here because the records need the exact
// failures of a keyed coder (key not found, value not found, type mismatch, each with the key
// path), which no JSON library offers in that form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zyvra::records {

using Document = nlohmann::ordered_json;

class CodingError : public std::runtime_error {
 public:
  enum class Kind { KeyNotFound, ValueNotFound, TypeMismatch };

  CodingError(Kind kind, std::vector<std::string> path, std::string description);

  Kind kind() const { return kind_; }
  // Keys from the document's top down; list positions appear as "[N]".
  const std::vector<std::string>& codingPath() const { return path_; }
  const std::string& description() const { return description_; }

 private:
  Kind kind_;
  std::vector<std::string> path_;
  std::string description_;
};

// One row of a record's key table: the key text and the field it codes.
template <class R, class M>
struct CodingKey {
  std::string_view text;
  M R::*member;
};

class Decoder;

// The keyed view of one JSON object.
class KeyedDecodingContainer {
 public:
  // A missing key or a null gives none; any other value must have the kind of T.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const;
  // The key must be present, not null, and of the kind of T.
  template <class T>
  T decode(std::string_view key) const;

 private:
  friend class Decoder;
  KeyedDecodingContainer(const Document& object, std::vector<std::string> path)
      : object_(&object), path_(std::move(path)) {}
  const Document* find(std::string_view key) const;

  const Document* object_;
  std::vector<std::string> path_;
};

// A decoder over one value of a document, with the path that led to it.
class Decoder {
 public:
  explicit Decoder(const Document& value, std::vector<std::string> path = {})
      : value_(&value), path_(std::move(path)) {}

  // Fails with a type mismatch when the value is not an object.
  KeyedDecodingContainer container() const;

  // The value as T; null is a value-not-found failure.
  template <class T>
  T decodeValue() const;

 private:
  const Document* value_;
  std::vector<std::string> path_;
};

// Writes keys into one JSON object in the order they are encoded.
class KeyedEncodingContainer {
 public:
  template <class T>
  void encode(std::string_view key, const T& value);
  // None writes nothing: no key, no null.
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }

 private:
  friend class Encoder;
  explicit KeyedEncodingContainer(Document& object) : object_(&object) {}
  Document* object_;
};

class Encoder {
 public:
  // Makes the encoder's value an empty object and returns the container that fills it.
  KeyedEncodingContainer container() {
    value_ = Document::object();
    return KeyedEncodingContainer(value_);
  }
  const Document& document() const& { return value_; }
  Document document() && { return std::move(value_); }

 private:
  Document value_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept KeyedRecord = requires {
  T::CodingKeys;
};

// The name of a kind in failure texts.
template <class T>
std::string kindName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "integer";
  else if constexpr (IsVector<T>::value)
    return "list";
  else
    return "keyed map";
}

std::string describe(const Document& value);
std::vector<std::string> extend(const std::vector<std::string>& path, std::string step);
[[noreturn]] void mismatch(const std::vector<std::string>& path, std::string expected,
                           const Document& found);

}  // namespace detail

template <class T>
T Decoder::decodeValue() const {
  const Document& v = *value_;
  if (v.is_null()) {
    throw CodingError(CodingError::Kind::ValueNotFound, path_,
                      "expected " + detail::kindName<T>() + ", found null");
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) detail::mismatch(path_, "text", v);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) detail::mismatch(path_, "boolean", v);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw CodingError(CodingError::Kind::TypeMismatch, path_,
                        "number " + v.dump() + " does not fit a 64-bit signed integer");
    }
    if (!v.is_number_integer()) detail::mismatch(path_, "integer", v);
    return v.get<std::int64_t>();
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) detail::mismatch(path_, "list", v);
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Decoder element(v[i], detail::extend(path_, "[" + std::to_string(i) + "]"));
      out.push_back(element.decodeValue<typename T::value_type>());
    }
    return out;
  } else {
    static_assert(detail::KeyedRecord<T>, "no keyed coding for this kind");
    return T::decode(*this);
  }
}

template <class T>
std::optional<T> KeyedDecodingContainer::decodeIfPresent(std::string_view key) const {
  const Document* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return Decoder(*v, detail::extend(path_, std::string(key))).decodeValue<T>();
}

template <class T>
T KeyedDecodingContainer::decode(std::string_view key) const {
  const Document* v = find(key);
  auto path = detail::extend(path_, std::string(key));
  if (v == nullptr) {
    throw CodingError(CodingError::Kind::KeyNotFound, std::move(path),
                      "no value for key \"" + std::string(key) + "\"");
  }
  return Decoder(*v, std::move(path)).decodeValue<T>();
}

namespace detail {

template <class T>
Document encodeValue(const T& value) {
  if constexpr (IsVector<T>::value) {
    Document list = Document::array();
    for (const auto& element : value) list.push_back(encodeValue(element));
    return list;
  } else if constexpr (KeyedRecord<T>) {
    Encoder nested;
    value.encode(nested);
    return std::move(nested).document();
  } else {
    return Document(value);
  }
}

}  // namespace detail

template <class T>
void KeyedEncodingContainer::encode(std::string_view key, const T& value) {
  (*object_)[std::string(key)] = detail::encodeValue(value);
}

// Decodes a record by walking its key table: optional fields through decodeIfPresent, the others
// through decode.
template <class R>
R decodeRecord(const Decoder& decoder) {
  const KeyedDecodingContainer c = decoder.container();
  R record;
  std::apply(
      [&](const auto&... key) {
        (
            [&](const auto& k) {
              auto& field = record.*(k.member);
              using Field = std::remove_cvref_t<decltype(field)>;
              if constexpr (detail::IsOptional<Field>::value) {
                field = c.template decodeIfPresent<typename Field::value_type>(k.text);
              } else {
                field = c.template decode<Field>(k.text);
              }
            }(key),
            ...);
      },
      R::CodingKeys);
  return record;
}

// Encodes a record in the order of its key table; absent optional fields write nothing.
template <class R>
void encodeRecord(const R& record, Encoder& encoder) {
  KeyedEncodingContainer c = encoder.container();
  std::apply(
      [&](const auto&... key) {
        (
            [&](const auto& k) {
              const auto& field = record.*(k.member);
              using Field = std::remove_cvref_t<decltype(field)>;
              if constexpr (detail::IsOptional<Field>::value) {
                c.encodeIfPresent(k.text, field);
              } else {
                c.encode(k.text, field);
              }
            }(key),
            ...);
      },
      R::CodingKeys);
}

// The document of a record, and a record from a document.
template <class R>
Document toDocument(const R& record) {
  Encoder encoder;
  record.encode(encoder);
  return std::move(encoder).document();
}
template <class R>
R fromDocument(const Document& document) {
  return R::decode(Decoder(document));
}

}  // namespace zyvra::records
