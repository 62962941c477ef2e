/*
 * Converts the ordered map into a toml++ tree and prints it. toTable() and toArray() walk the
 * containers and hand each value to appendValue(), which calls them again for nested ones. An
 * exception at any depth leaves write() before any text is returned.
 */
#include "config/core_config/toml_writer.hpp"

#include <toml++/toml.h>

#include <sstream>

namespace appcore::config {
namespace {

// Declared early because these functions call each other in a circle.
toml::array toArray(const OrderedJson& list, const std::string& key);

// One value; `key` names it in errors.
void insertInto(toml::table& table, const std::string& key, const OrderedJson& value);

toml::table toTable(const OrderedJson& map, const std::string& key) {
  if (!map.is_object()) throw TomlWriteError(key + ": not a map");
  toml::table table;
  for (const auto& [name, value] : map.items()) {
    insertInto(table, name, value);
  }
  return table;
}

// The sink decides where the converted value goes, into an array or under a table key, so one
// switch serves both.
template <class Sink>
void appendValue(Sink&& sink, const OrderedJson& value, const std::string& key) {
  switch (value.type()) {
    case OrderedJson::value_t::boolean:
      sink(value.get<bool>());
      break;
    case OrderedJson::value_t::number_integer:
      sink(value.get<std::int64_t>());
      break;
    case OrderedJson::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // TOML integers are signed here: 9223372036854775807 still passes, and one more would turn
      // negative in the cast.
      if (number > static_cast<std::uint64_t>(INT64_MAX)) {
        throw TomlWriteError(key + ": integer too large for TOML");
      }
      sink(static_cast<std::int64_t>(number));
      break;
    }
    case OrderedJson::value_t::number_float:
      sink(value.get<double>());
      break;
    case OrderedJson::value_t::string:
      sink(value.get<std::string>());
      break;
    case OrderedJson::value_t::array:
      sink(toArray(value, key));
      break;
    case OrderedJson::value_t::object:
      sink(toTable(value, key));
      break;
    // Null ends up here.
    default:
      throw TomlWriteError(key + ": no TOML form for this value");
  }
}

toml::array toArray(const OrderedJson& list, const std::string& key) {
  toml::array array;
  // Elements have no name of their own, so errors in them carry the list's key.
  for (const auto& element : list) {
    appendValue([&](auto&& item) { array.push_back(std::forward<decltype(item)>(item)); }, element,
                key);
  }
  return array;
}

void insertInto(toml::table& table, const std::string& key, const OrderedJson& value) {
  appendValue([&](auto&& item) { table.insert_or_assign(key, std::forward<decltype(item)>(item)); },
              value, key);
}

}  // namespace

std::string TomlWriter::write(const OrderedJson& map) {
  const toml::table table = toTable(map, "configuration");
  std::ostringstream out;
  out << toml::toml_formatter(table);
  out << '\n';
  return out.str();
}

std::string toTomlText(const TomlConfigEntity& config) {
  return TomlWriter::write(config.toJson());
}

}  // namespace appcore::config
