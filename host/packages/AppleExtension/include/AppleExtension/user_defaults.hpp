#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "AppleExtension/json_text.hpp"

namespace zyvra::apple_extension {

// Preferences kept as one JSON object in a file that several processes share (the application
// and the UI library). Reads see another writer's change as soon as the file was replaced; each
// write re-reads the file under a lock on a sibling ".lock" file, changes one key and replaces
// the file atomically, so a write cut short leaves the old file whole.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);

  // $XDG_CONFIG_HOME/zyvra/preferences.json, ~/.config when the variable is unset or relative.
  static std::filesystem::path standardPath();
  // The process's preferences at standardPath(), as it was on first use.
  static UserDefaults& standard();

  const std::filesystem::path& file() const { return file_; }

  // The stored value; none when the key is missing or the file unreadable.
  std::optional<nlohmann::json> object(std::string_view key);
  // False when the change could not be written; a file that holds no JSON object is left alone
  // rather than replaced, so its content is not lost.
  bool set(std::string_view key, nlohmann::json value);
  bool remove(std::string_view key);

  // A value stored in its JSON form; a value whose form is no object or array (a bare number
  // or text) or that cannot be encoded removes the key instead.
  template <class T>
  bool setCodableValue(const T& value, std::string_view key) {
    std::optional<nlohmann::json> encoded;
    try {
      encoded = nlohmann::json(value);
    } catch (const nlohmann::json::exception&) {
    }
    if (!encoded || !isWritableJSON(*encoded)) return remove(key);
    return set(key, std::move(*encoded));
  }

  template <class T>
  std::optional<T> getCodableValue(std::string_view key) {
    auto stored = object(key);
    if (!stored || !isWritableJSON(*stored)) return std::nullopt;
    try {
      return stored->get<T>();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }

  // Every write reaches the disk before it returns; nothing is left to flush.
  void sync() {}

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::chrono::nanoseconds modified{};
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Snapshot {
    std::optional<Stamp> stamp;             // none: no file
    std::optional<nlohmann::json> content;  // none: a file that holds no JSON object
  };

  static Stamp stampOf(const struct stat& st);
  Snapshot readFile() const;
  const Snapshot& current();
  bool update(const std::function<void(nlohmann::json&)>& change);

  const std::filesystem::path file_;
  std::mutex mutex_;
  Snapshot cached_;
  bool loaded_ = false;
};

}  // namespace zyvra::apple_extension
