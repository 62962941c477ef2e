#pragma once

// The core's configuration as the diagnostics bundle carries it: every proxy's password is the
// session token, so each password and token is replaced by its length before the file leaves
// the machine with a report or a ticket.

#include <optional>
#include <string>
#include <string_view>

namespace appcore::global {

// The TOML text `content` (plain, or sealed with `key` and `iv` as the host writes it) with the
// value of every key named like a password or a token replaced by its length in characters.
// None when the text is neither TOML nor a sealed TOML file: it is then left out, not sent.
std::optional<std::string> redactedCoreConfig(std::string_view content, std::string_view key,
                                              std::string_view iv);

}  // namespace appcore::global
