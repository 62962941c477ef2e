/*
 * Turns a configuration file into a ready `Config`: the text is read, decoded and decrypted if a
 * key is given, parsed as TOML, then given its outbounds and session servers. Each stage ends the
 * load at its first failure, as a `ConfigError`. Both maps move into the `Config` only after the
 * rule targets are checked, so a caller gets a whole configuration or none.
 */
#include "app/loader.hpp"

#include <fmt/format.h>

#include <memory>

#include "app/outbound_builder.hpp"
#include "common/file.hpp"
#include "common/utf8.hpp"

namespace tarvonic::app {

namespace {

Result<std::string> read_text_file(const std::string& path) {
  auto text = common::read_file(path);
  if (!text) return text;
  // The check sees the file as stored, so an encrypted one is tested in its Base64 form; the
  // decrypted text does not pass through here.
  if (!common::is_utf8(*text)) {
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return text;
}

// The first rule whose target names no outbound, as the load's error.
std::optional<ConfigError> check_rule_targets(const Config& config, const OutboundMap& outbounds) {
  if (!config.rules) return std::nullopt;
  for (const auto& rule : *config.rules) {
    if (!outbounds.contains(rule.target)) {
      return ConfigError::invalid_value(
          fmt::format("parse rule error: proxy [{}] not found", rule.target));
    }
  }
  return std::nullopt;
}

}  // namespace

ConfigResult<Config> load_config(std::string_view path, std::string_view aes_key) {
  auto text = read_text_file(std::string(path));
  if (!text) return std::unexpected(ConfigError::io(text.error()));

  std::string toml_text;
  if (aes_key.empty()) {
    toml_text = std::move(*text);
  } else {
    auto bytes = decode_config_base64(*text);
    if (!bytes) return std::unexpected(ConfigError::invalid_value(bytes.error()));
    auto plain = decrypt_config(*bytes, aes_key);
    if (!plain) return std::unexpected(plain.error());
    toml_text = std::move(*plain);
  }

  auto config = Config::from_toml(toml_text);
  if (!config) return std::unexpected(ConfigError::toml(config.error()));

  // A local map, so the entries of a build that fails midway are dropped with it.
  SessionServerMap session_servers;
  auto outbounds = build_outbounds(*config, session_servers);
  if (!outbounds) return std::unexpected(outbounds.error());

  if (auto failure = check_rule_targets(*config, *outbounds)) {
    return std::unexpected(std::move(*failure));
  }

  config->outbounds = std::move(*outbounds);
  config->session_servers = std::move(session_servers);
  return std::move(*config);
}

}  // namespace tarvonic::app
