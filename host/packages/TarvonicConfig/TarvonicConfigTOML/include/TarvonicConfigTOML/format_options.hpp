/*
 * A small option set for the renderer: flags are named constants over one 64-bit word, combined
 * with | and queried with contains. The constants are declared inside the struct and defined after
 * it, because a struct is still incomplete within its own body and can't hold constexpr values of
 * itself there. ConversionFormat picks the output syntax separately from the flags.
 */
#pragma once

#include <cstdint>

namespace zyvra::tarvonic_config {

// Output flags of the renderer. Each value is toml++'s format flag of the same meaning, so the
// set is handed to toml++ unchanged.
struct FormatOptions {
  std::uint64_t rawValue = 0;

  static const FormatOptions quoteDateAndTimes;
  static const FormatOptions quoteInfinitesAndNaNs;
  static const FormatOptions allowLiteralStrings;
  static const FormatOptions allowMultilineStrings;
  static const FormatOptions allowRealTabsInStrings;
  static const FormatOptions allowUnicodeStrings;
  static const FormatOptions allowBinaryIntegers;
  static const FormatOptions allowOctalIntegers;
  static const FormatOptions allowHexadecimalIntegers;
  static const FormatOptions indentSubTables;
  static const FormatOptions indentArrayElements;
  static const FormatOptions indentations;
  static const FormatOptions relaxedFloatPrecision;
  // The options the configuration file is written with ("default" is a keyword here): 2028.
  static const FormatOptions defaults;

  constexpr FormatOptions operator|(FormatOptions other) const {
    return {rawValue | other.rawValue};
  }
  // True only when every bit of other is set. With rawValue 512, contains(indentations) is false,
  // as 512 & 1536 gives 512 and not 1536. An empty option set is contained in any value.
  constexpr bool contains(FormatOptions other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool operator==(const FormatOptions&) const = default;
};

inline constexpr FormatOptions FormatOptions::quoteDateAndTimes{1};
inline constexpr FormatOptions FormatOptions::quoteInfinitesAndNaNs{2};
inline constexpr FormatOptions FormatOptions::allowLiteralStrings{4};
inline constexpr FormatOptions FormatOptions::allowMultilineStrings{8};
inline constexpr FormatOptions FormatOptions::allowRealTabsInStrings{16};
inline constexpr FormatOptions FormatOptions::allowUnicodeStrings{32};
inline constexpr FormatOptions FormatOptions::allowBinaryIntegers{64};
inline constexpr FormatOptions FormatOptions::allowOctalIntegers{128};
inline constexpr FormatOptions FormatOptions::allowHexadecimalIntegers{256};
inline constexpr FormatOptions FormatOptions::indentSubTables{512};
inline constexpr FormatOptions FormatOptions::indentArrayElements{1024};
// Both indent flags together, 512 + 1024, so it adds no bit of its own.
inline constexpr FormatOptions FormatOptions::indentations{1536};
inline constexpr FormatOptions FormatOptions::relaxedFloatPrecision{2048};
// Left out are the two quoting flags, real tabs in strings and relaxed float precision.
inline constexpr FormatOptions FormatOptions::defaults =
    allowLiteralStrings | allowMultilineStrings | allowUnicodeStrings | allowBinaryIntegers |
    allowOctalIntegers | allowHexadecimalIntegers | indentations;

enum class ConversionFormat { toml = 0, json = 1, yaml = 2 };

}  // namespace zyvra::tarvonic_config
