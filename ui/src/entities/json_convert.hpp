#pragma once

// The one generic conversion that every entity decoder goes through: it coerces a raw JSON value
// into the kind of a field, and finds the decoder of a nested entity in a registry keyed by the
// entity's type name.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace appcore::entities {

using Json = nlohmann::ordered_json;
// A map field: a JSON object stored unchanged, its keys in their order. (nlohmann's ordered
// object type cannot be assigned, so the object is held whole.)
struct JsonMap {
  Json object = Json::object();
  bool operator==(const JsonMap&) const = default;
};
// A list whose elements stay raw.
using JsonList = std::vector<Json>;

// A point in time read from ISO 8601 text; `isUtc` is false for a text without a zone, which is
// read as local time.
struct DateTime {
  std::chrono::sys_time<std::chrono::microseconds> time;
  bool isUtc = false;
  bool operator==(const DateTime&) const = default;
};

// A value that does not coerce to the asked kind.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entity type: a type name and a field table.
template <class T>
concept JsonEntity = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  T::kFields;
};

// The type name that decides a conversion, as the debug line and the registry spell it.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "String";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int";
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, DateTime>)
    return "DateTime";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, JsonMap>)
    return "Map<String, dynamic>";
  else if constexpr (std::is_same_v<T, JsonList>)
    return "List<dynamic>";
  else {
    static_assert(JsonEntity<T>, "no conversion to this kind");
    return std::string(T::kTypeName);
  }
}

// Text form of a JSON value: a text unchanged, an integer in decimal, a real in the shortest form
// that reads back (whole values with ".0"), "true" or "false", a list or object as JSON text.
std::string textForm(const Json& value);

// Strict number readers behind the coercions.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<double> parseReal(std::string_view text);
// Truncates toward zero; a real that is not finite or does not fit is an error.
std::int64_t truncateReal(double value);
// ISO 8601 date with an optional time and zone; an error when the text is none of these.
DateTime parseDateTime(std::string_view text);

// Where the debug lines of failed conversions go; standard error unless replaced. Returns the
// previous sink.
using DebugSink = std::function<void(const std::string&)>;
DebugSink setDebugSink(DebugSink sink);
void debugPrint(const std::string& line);
// The caller's stack in one line, for the debug line.
std::string currentStackTrace();

// Type name to decoder, filled once with every entity of the UI library.
class JsonConvertClassCollection {
 public:
  using Decoder = std::any (*)(const Json& object);

  JsonConvertClassCollection();

  bool containsKey(std::string_view name) const { return find(name) != nullptr; }
  // The decoder registered under `name`, or null.
  Decoder operator[](std::string_view name) const { return find(name); }
  std::size_t size() const { return decoders_.size(); }

 private:
  template <class E>
  void add();
  Decoder find(std::string_view name) const;

  std::map<std::string, Decoder, std::less<>> decoders_;
};

class JsonConvert {
 public:
  // A converter with a registry of its own; entity decoders use jsonConvert().
  JsonConvert() = default;

  // The value as T, or none; never fails. A null is none; a value of T's kind comes back
  // unchanged; else the coercion of _asT, whose failure writes one debug line.
  template <class T>
  std::optional<T> convert(const Json& value) const;

  // The coercion behind convert: a value, none, or a ConvertError (or the nested decoder's
  // error).
  template <class T>
  std::optional<T> _asT(const Json& value) const;

  const JsonConvertClassCollection& collection() const { return collection_; }

 private:
  JsonConvertClassCollection collection_;
};

// The process-wide converter, created on first use.
const JsonConvert& jsonConvert();

template <class T>
std::optional<T> JsonConvert::convert(const Json& value) const {
  if (value.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_number_integer() &&
        (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX)) {
      return value.get<std::int64_t>();
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (value.is_number_float()) return value.get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    if (value.is_object()) return JsonMap{value};
  } else if constexpr (std::is_same_v<T, JsonList>) {
    if (value.is_array()) return value.get_ref<const Json::array_t&>();
  }
  try {
    return _asT<T>(value);
  } catch (const std::exception& e) {
    debugPrint("asT<" + typeName<T>() + "> " + e.what() + " " + currentStackTrace());
    return std::nullopt;
  }
}

template <class T>
std::optional<T> JsonConvert::_asT(const Json& value) const {
  const std::string name = typeName<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    return textForm(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    const std::string text = textForm(value);
    if (auto whole = parseInteger(text)) return whole;
    if (auto real = parseReal(text)) return truncateReal(*real);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    const std::string text = textForm(value);
    if (auto real = parseReal(text)) return real;
    throw ConvertError("Invalid double: " + text);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return parseDateTime(textForm(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    const std::string text = textForm(value);
    if (text == "0" || text == "1") return text == "1";
    return text == "true";
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    if (!value.is_object()) throw ConvertError(textForm(value) + " is not a " + name);
    return JsonMap{value};
  } else {
    // Every other name is an entity's (a list of raw values lands here too, and is not one).
    const auto decoder = collection_[name];
    if (decoder == nullptr) {
      throw ConvertError(name + " unimplemented,you can try running the app again");
    }
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) throw ConvertError(textForm(value) + " is not a map for " + name);
    if constexpr (JsonEntity<T>) {
      return std::any_cast<T>(decoder(value));
    } else {
      throw ConvertError(name + " has no decoder of this kind");
    }
  }
}

}  // namespace appcore::entities
