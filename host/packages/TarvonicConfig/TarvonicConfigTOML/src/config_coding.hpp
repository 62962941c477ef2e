#pragma once

// The mapping between a toml++ table and the record, both ways, over the records' key tables.
// Written here because toml++ has no typed decoding layer.

#include <toml++/toml.h>

#include "TarvonicConfig/config_error.hpp"
#include "TarvonicConfig/tarvonic_config.hpp"

namespace zyvra::tarvonic_config {

// Each key in field order; the first key that does not fit ends the decode.
Result<TarvonicConfig> decodeConfig(const toml::table& root);

// Set fields under their keys, unset fields not at all; sections become tables (never inline)
// and the proxies an array of tables.
Result<toml::table> encodeConfig(const TarvonicConfig& config);

}  // namespace zyvra::tarvonic_config
