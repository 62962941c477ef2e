#pragma once

#include <expected>
#include <string>
#include <string_view>

// The one Base64 of the application's side, over OpenSSL. Its readers differ only in what input
// they accept, so each names its rule.
namespace zyvra::tarvonic_config {

// Standard alphabet with "=" padding, on one line.
std::string base64Encode(std::string_view bytes);

enum class Base64Input {
  // Characters outside the alphabet (line breaks, blanks) are skipped; the padding may be left
  // off. The configuration file's reader.
  skipUnknownPaddingOptional,
  // The same skipping, but what is left must be whole padded quanta. The host's cipher utility.
  skipUnknownPadded,
  // Nothing skipped, whole padded quanta, the bits past the last byte zero: one text per byte
  // string. The UI library's reader.
  strict,
};

enum class Base64Fault {
  length,     // not a whole number of quanta
  character,  // outside the alphabet, or padding inside the text
  strayBits,  // the padding leaves bits that are not zero
};

std::expected<std::string, Base64Fault> base64Decode(std::string_view text, Base64Input rule);

}  // namespace zyvra::tarvonic_config
