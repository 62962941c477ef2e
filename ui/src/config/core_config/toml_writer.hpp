#pragma once

// The configuration map as TOML text, by toml++. toml++ orders keys itself; the host parses the
// text, so only keys, values and nesting matter.

#include <stdexcept>
#include <string>

#include "config/core_config/toml_config_entity.hpp"

namespace appcore::config {

class TomlWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TomlWriter {
  // Maps become tables, a non-empty list of maps an array of tables, other lists arrays; a null
  // or a value TOML cannot hold is a TomlWriteError naming its key.
  static std::string write(const OrderedJson& map);
};

// The record's map written as above.
std::string toTomlText(const TomlConfigEntity& config);

}  // namespace appcore::config
