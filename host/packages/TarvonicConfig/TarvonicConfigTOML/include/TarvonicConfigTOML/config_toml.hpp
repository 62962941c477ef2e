#pragma once

// TOML text to the record and back. Parsing and re-writing acts as a filter: keys the record
// does not know are dropped, every known key keeps the value the text gave it.

#include <filesystem>
#include <string>
#include <string_view>

#include "TarvonicConfig/config_error.hpp"
#include "TarvonicConfig/config_file.hpp"
#include "TarvonicConfig/tarvonic_config.hpp"
#include "TarvonicConfigTOML/format_options.hpp"

namespace zyvra::tarvonic_config {

// A `TomlSyntaxError` for text that is not TOML, a `DecodingError` for the first key (in the
// record's field order) that does not fit; never a partly filled record.
Result<TarvonicConfig> parse(std::string_view text);

// Reads the file as text in `encoding` (a `FileError` when it cannot), then as above.
Result<TarvonicConfig> parse(const std::filesystem::path& file, TextEncoding encoding);

// The record rendered by toml++; only set fields appear. An `EncodingError` for a value TOML
// cannot hold (an unsigned 64-bit value above the largest TOML integer).
Result<std::string> convert(const TarvonicConfig& config, ConversionFormat format,
                            FormatOptions options);

// Renders and writes the record (see `writeConifgStr`); an empty rendering writes nothing and
// leaves an existing file as it was.
Result<void> write(const TarvonicConfig& config, ConversionFormat format, FormatOptions options,
                   const std::filesystem::path& file, bool atomically, TextEncoding encoding);

}  // namespace zyvra::tarvonic_config
