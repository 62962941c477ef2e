#pragma once

// Turns the back end's connection configuration, the merged rules, the exit location and the
// user's data into the core's TOML text. Every build gets all its inputs as arguments; the only
// state kept between builds is the last built record, whose ports a running connection keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/core_config/toml_config_builders.hpp"
#include "entities/connect_config_entities.hpp"
#include "entities/location_entities.hpp"

namespace appcore::config {

// A back-end value the text cannot carry (a proxy port that is not a decimal integer).
class ConfigBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a build reads besides the configuration, the rules and the location.
struct ConfigContext {
  std::string token;           // "" when nobody is signed in
  std::string userRouterName;  // the user record's "routerName", "" without one
  std::string clientVersion;
  int connectState = 0;  // GlobalState's code: 2 connected, 4 reloading
};

class ConfigStrategy {
 public:
  virtual ~ConfigStrategy() = default;
  virtual std::string handleConfig(
      const entities::PickUpPointConfigResponseData& configuration,
      const std::vector<std::string>& rules,
      const std::optional<entities::DropOffPointsResponseArray>& location,
      const ConfigContext& context) = 0;
};

class ConfigStrategyCore : public ConfigStrategy {
 public:
  static constexpr std::int64_t kDefaultPort = 6789;
  static constexpr std::string_view kProtocol = "trojanx";
  static constexpr std::string_view kDnsListen = "[::]:53";

  // Tests give another preferred port than 6789, which other programs on the machine may hold.
  explicit ConfigStrategyCore(std::int64_t defaultPort = kDefaultPort)
      : defaultPort_(defaultPort) {}

  std::string handleConfig(const entities::PickUpPointConfigResponseData& configuration,
                           const std::vector<std::string>& rules,
                           const std::optional<entities::DropOffPointsResponseArray>& location,
                           const ConfigContext& context) override;

  // The record of the build; remembered as the last built one.
  TomlConfigEntity transConfig(const entities::PickUpPointConfigResponseData& configuration,
                               const std::vector<std::string>& rules,
                               const std::optional<entities::DropOffPointsResponseArray>& location,
                               const ConfigContext& context);
  static std::vector<ProxiesBuilder> handleProxies(
      const std::vector<entities::PickUpPointConfigResponseDataProxies>& proxies,
      const std::optional<entities::DropOffPointsResponseArray>& location,
      const ConfigContext& context);
  // The port, then the SOCKS port, never the same one twice: the preferred ones when free, else
  // ports found by NetworkUtils.
  static std::array<std::int64_t, 2> getPorts(std::int64_t defaultPort,
                                              std::int64_t serverSocksPort);

  const std::optional<TomlConfigEntity>& lastBuilt() const { return lastBuilt_; }

 private:
  std::int64_t defaultPort_;
  std::optional<TomlConfigEntity> lastBuilt_;
};

}  // namespace appcore::config
