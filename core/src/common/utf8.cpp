/*
 * Walks the text one sequence at a time: the lead byte fixes how many continuation bytes follow
 * and narrows the range of the first one.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace tarvonic::common {

std::optional<Utf8Fault> find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      // These narrowed ranges shut out overlong forms (e0 80 80) and surrogates (ed a0 80).
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return Utf8Fault{i, 1};
    }
    // Length of the bad sequence counts the lead byte and the continuation bytes that fit.
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      std::uint8_t c = s[i + k];
      std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xbf;
      // For e2 82 41 at offset 0, 41 fails at k = 2, giving a fault at 0 of length 2.
      if (c < min || c > max) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace tarvonic::common
