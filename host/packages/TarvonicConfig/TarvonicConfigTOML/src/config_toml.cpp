/*
 * Ties text, files and records together. Reading goes from file to text to toml++ table to record;
 * writing goes the other way, through encodeConfig, a toml++ formatter and writeConifgStr. Each
 * stage hands the failure of the one before it to the caller unchanged, and a toml++ syntax
 * exception is turned into an error value here.
 */
#include "TarvonicConfigTOML/config_toml.hpp"

#include <sstream>

#include "config_coding.hpp"

namespace zyvra::tarvonic_config {

namespace {

// Checked at compile time because convert casts rawValue straight to toml++'s flag type; if a flag
// there had another value, the build stops instead of the output changing.
#define SAME_FLAG(option, flag)                                                               \
  static_assert(                                                                              \
      FormatOptions::option.rawValue == static_cast<std::uint64_t>(toml::format_flags::flag), \
      #option " must equal toml++'s " #flag)
SAME_FLAG(quoteDateAndTimes, quote_dates_and_times);
SAME_FLAG(quoteInfinitesAndNaNs, quote_infinities_and_nans);
SAME_FLAG(allowLiteralStrings, allow_literal_strings);
SAME_FLAG(allowMultilineStrings, allow_multi_line_strings);
SAME_FLAG(allowRealTabsInStrings, allow_real_tabs_in_strings);
SAME_FLAG(allowUnicodeStrings, allow_unicode_strings);
SAME_FLAG(allowBinaryIntegers, allow_binary_integers);
SAME_FLAG(allowOctalIntegers, allow_octal_integers);
SAME_FLAG(allowHexadecimalIntegers, allow_hexadecimal_integers);
SAME_FLAG(indentSubTables, indent_sub_tables);
SAME_FLAG(indentArrayElements, indent_array_elements);
SAME_FLAG(indentations, indentation);
SAME_FLAG(relaxedFloatPrecision, relaxed_float_precision);
#undef SAME_FLAG
// 4 + 8 + 32 + 64 + 128 + 256 + 1536 = 2028.
static_assert(FormatOptions::defaults.rawValue == 2028);

SourcePosition position(const toml::source_position& at) { return {at.line, at.column}; }

template <class Formatter>
std::string render(const toml::table& table, toml::format_flags flags) {
  Formatter formatter(table, flags);
  std::ostringstream out;
  out << formatter;
  return std::move(out).str();
}

}  // namespace

Result<TarvonicConfig> parse(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is copied into a string because the exception ends with this handler.
    return fail(TomlSyntaxError{std::string(e.description()), position(e.source().begin),
                                position(e.source().end)});
  }
  return decodeConfig(root);
}

Result<TarvonicConfig> parse(const std::filesystem::path& file, TextEncoding encoding) {
  auto text = readText(file, encoding);
  if (!text) return std::unexpected(text.error());
  // The explicit string_view selects the text overload above.
  return parse(std::string_view(*text));
}

Result<std::string> convert(const TarvonicConfig& config, ConversionFormat format,
                            FormatOptions options) {
  auto table = encodeConfig(config);
  if (!table) return std::unexpected(table.error());
  const auto flags = static_cast<toml::format_flags>(options.rawValue);
  switch (format) {
    case ConversionFormat::toml:
      return render<toml::toml_formatter>(*table, flags);
    case ConversionFormat::json:
      return render<toml::json_formatter>(*table, flags);
    case ConversionFormat::yaml:
      return render<toml::yaml_formatter>(*table, flags);
  }
  // Reached only by a value outside the enumerators, for instance from a cast integer; it renders
  // as TOML.
  return render<toml::toml_formatter>(*table, flags);
}

Result<void> write(const TarvonicConfig& config, ConversionFormat format, FormatOptions options,
                   const std::filesystem::path& file, bool atomically, TextEncoding encoding) {
  // The text is complete before the file is touched, so a config that can't be encoded leaves the
  // file as it was.
  auto text = convert(config, format, options);
  if (!text) return std::unexpected(text.error());
  return writeConifgStr(*text, file, atomically, encoding);
}

}  // namespace zyvra::tarvonic_config
