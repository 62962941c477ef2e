/*
 * Turns hex text into bytes and bytes into spaced uppercase hex, so that the DNS tests can state
 * messages readably.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::testing {

// "AA AA 01 00" or "aaaa0100" into bytes; 'x'/"..." are not understood, only hex digits.
inline std::vector<std::uint8_t> bytesFromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Other characters are skipped without touching high, so digits pair up across spaces: "0 1"
    // gives the byte 01. A last digit without a partner is dropped.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

}  // namespace zyvra::testing
