/*
 * Reads and writes prefixed preferences through one shared store pointer. init() must run first,
 * because each access goes through store(), which throws while the pointer is null.
 */
#include "config/local_storage.hpp"

#include <stdexcept>

namespace appcore::config {
namespace {
// Returns a reference to the pointer itself, so init() can replace it.
zyvra::apple_extension::UserDefaults*& opened() {
  static zyvra::apple_extension::UserDefaults* value = nullptr;
  return value;
}
std::string prefixed(std::string_view key) {
  return std::string(LocalStorage::kPrefix) + std::string(key);
}
void check(bool written, std::string_view key) {
  if (!written) throw std::runtime_error("preference " + prefixed(key) + " could not be written");
}
}  // namespace

// Keeps only the pointer, so a store passed in must outlive its use here.
void LocalStorage::init(zyvra::apple_extension::UserDefaults* store) {
  opened() = store ? store : &zyvra::apple_extension::UserDefaults::standard();
}

zyvra::apple_extension::UserDefaults& LocalStorage::store() {
  if (!opened()) throw std::logic_error("LocalStorage used before init");
  return *opened();
}

std::string LocalStorage::getString(std::string_view key) {
  const auto value = store().object(prefixed(key));
  // A missing key and a value of another type both read as an empty text.
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

void LocalStorage::setString(std::string_view key, std::optional<std::string> value) {
  if (!value) return remove(key);
  check(store().set(prefixed(key), *value), key);
}

bool LocalStorage::getBool(std::string_view key) {
  const auto value = store().object(prefixed(key));
  return value && value->is_boolean() && value->get<bool>();
}

void LocalStorage::setBool(std::string_view key, bool value) {
  check(store().set(prefixed(key), value), key);
}

// Saved as a string, which is why getObj() can read it back through getString().
void LocalStorage::setObj(std::string_view key, const nlohmann::ordered_json& object) {
  check(store().set(prefixed(key), object.dump()), key);
}

void LocalStorage::remove(std::string_view key) { check(store().remove(prefixed(key)), key); }

}  // namespace appcore::config
