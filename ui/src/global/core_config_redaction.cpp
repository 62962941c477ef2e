/*
 * Parses configuration text as TOML, swaps secret values for numbers in the parsed tree and prints
 * the tree again, so comments and layout of the input do not survive. Plain text is tried first;
 * decryption happens only if that parse fails and both key and IV are given. redactTable and
 * redact call each other to reach tables nested in tables and arrays.
 */
#include "global/core_config_redaction.hpp"

#include <toml++/toml.h>

#include <TarvonicConfigCrypto/config_crypto.hpp>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

namespace appcore::global {
namespace {

bool isSecretKey(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first two match anywhere, so "accessToken" counts; the last two must be the whole key.
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos ||
         lower == "privatekey" || lower == "presharedkey";
}

std::int64_t utf8Length(std::string_view text) {
  // Counts the bytes that do not continue a character: "é" is C3 A9, and A9 & C0 is 80, so its
  // length is 1.
  return std::count_if(text.begin(), text.end(),
                       [](unsigned char c) { return (c & 0xC0) != 0x80; });
}

void redact(toml::node& node);

void redactTable(toml::table& table) {
  // Gathered here and written after the loop, so that the table is not changed while it is being
  // iterated.
  std::vector<std::pair<std::string, std::int64_t>> secrets;
  for (auto&& [key, value] : table) {
    if (!isSecretKey(key.str())) {
      redact(value);
      continue;
    }
    // A secret of any shape goes; a text leaves its length, which is what a diagnosis needs.
    const auto* text = value.as_string();
    // A secret that is not a string, such as an array, is recorded as 0.
    secrets.emplace_back(std::string(key.str()), text ? utf8Length(text->get()) : 0);
  }
  for (const auto& [key, length] : secrets) table.insert_or_assign(key, length);
}

void redact(toml::node& node) {
  if (auto* table = node.as_table()) {
    redactTable(*table);
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) redact(element);
  }
}

std::optional<toml::table> parsed(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> redactedCoreConfig(std::string_view content, std::string_view key,
                                              std::string_view iv) {
  auto table = parsed(content);
  if (!table && !key.empty() && !iv.empty()) {
    auto plain = zyvra::tarvonic_config::aes128Decrypt(content, key, iv);
    if (plain && *plain) table = parsed(**plain);
  }
  if (!table) return std::nullopt;
  redactTable(*table);
  std::ostringstream out;
  out << *table;
  return out.str();
}

}  // namespace appcore::global
