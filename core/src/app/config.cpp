#include "app/config.hpp"

#include <fmt/format.h>

namespace tarvonic::app {

std::string TomlError::text() const {
  std::string out = message;
  if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
  if (line > 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

std::expected<RuleEntry, std::string> deserialize_rules(std::string_view line) {
  return std::unexpected(std::string(line));
}

std::expected<Config, TomlError> Config::from_toml(std::string_view) {
  return std::unexpected(TomlError{"not yet built", "", 0, 0});
}

}  // namespace tarvonic::app
