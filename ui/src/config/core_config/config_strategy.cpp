/*
 * Turns the back end's configuration, the merged rules and the chosen location into the TOML text
 * the core reads. handleConfig calls transConfig, which picks two ports, replaces missing or
 * unknown values with fallbacks, fills a builder together with the proxies and hands the built
 * entity on to be written as text. The last built entity is kept in the strategy, because a
 * rebuild during a running connection takes its ports from there. One strategy object must
 * therefore serve successive builds.
 */
#include "config/core_config/config_strategy.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "config/core_config/network_utils.hpp"
#include "config/core_config/toml_writer.hpp"
#include "global/logger_manager.hpp"

namespace appcore::config {
namespace {

using entities::DropOffPointsResponseArray;
using entities::PickUpPointConfigResponseData;
using entities::PickUpPointConfigResponseDataProxies;

void operationLog(std::string_view text) {
  global::LoggerManager::instance().writeOperationLog(text);
}

// Reads the whole text as a decimal number or throws ConfigBuildError naming the proxy. "443" and
// "+443" both give 443 and a missing port gives 0, while "", "+", "80a" and a number too large for
// 64 bits throw.
std::int64_t decimalPort(const PickUpPointConfigResponseDataProxies& proxy) {
  const std::string text = proxy.port.value_or("0");
  std::string_view digits = text;
  // std::from_chars takes no leading plus sign, so it is cut off by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops without an error at the first character that is not a digit; comparing the
  // end pointer is what turns "80a" away.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw ConfigBuildError("proxy \"" + proxy.name.value_or("") + "\": port \"" + text +
                           "\" is not a decimal integer");
  }
  return port;
}

// The values both the host's parse and the core accept; anything else falls back, logged, so the
// builder never writes a text the core refuses.
constexpr std::array<std::string_view, 5> kLogLevels = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kFallbackLogLevel = "info";
constexpr std::array<std::string_view, 2> kEnhancedModes = {"normal", "fake-ip"};
constexpr std::string_view kFallbackEnhancedMode = "normal";
// The core refuses an empty range, also in the normal mode; this is the usual fake-IP block.
constexpr std::string_view kFallbackFakeIpRange = "198.18.0.0/16";

// Logs why the given value was not used and returns the fallback. A log level of "verbose" is
// logged as: log-level "verbose" unknown, using "info"; an absent one is logged as missing.
std::string fallBack(std::string_view key, const std::optional<std::string>& given,
                     std::string_view fallback) {
  operationLog(std::string(key) + (given ? " \"" + *given + "\" unknown" : " missing") +
               ", using \"" + std::string(fallback) + "\"");
  return std::string(fallback);
}

// Compares exact text, case included: "info" is kept, whereas "INFO" falls back. The value comes
// before the key in this call but after it in fallBack, and both keys and fallbacks are string
// views, so swapped arguments would compile.
template <std::size_t N>
std::string acceptedOr(const std::optional<std::string>& value,
                       const std::array<std::string_view, N>& accepted, std::string_view fallback,
                       std::string_view key) {
  if (value && std::find(accepted.begin(), accepted.end(), *value) != accepted.end()) {
    return *value;
  }
  return fallBack(key, value, fallback);
}

}  // namespace

std::string ConfigStrategyCore::handleConfig(
    const PickUpPointConfigResponseData& configuration, const std::vector<std::string>& rules,
    const std::optional<DropOffPointsResponseArray>& location, const ConfigContext& context) {
  operationLog("handleConfigNew start");
  return toTomlText(transConfig(configuration, rules, location, context));
}

TomlConfigEntity ConfigStrategyCore::transConfig(
    const PickUpPointConfigResponseData& configuration, const std::vector<std::string>& rules,
    const std::optional<DropOffPointsResponseArray>& location, const ConfigContext& context) {
  operationLog("transConfig start");
  const std::int64_t serverSocksPort = configuration.socksPort.value_or(0);
  // The search runs also when a running connection keeps its ports.
  const auto found = getPorts(defaultPort_, serverSocksPort);
  std::int64_t port = found[0];
  std::int64_t socksPort = found[1];
  // A port held by the running connection can look taken to the search above, which would then
  // offer a different one. In these two states the last built pair wins, so the new text stays on
  // the same ports; before a first build the ports just found remain.
  if (context.connectState == 2 || context.connectState == 4) {
    if (lastBuilt_ && lastBuilt_->port) port = *lastBuilt_->port;
    if (lastBuilt_ && lastBuilt_->socksPort) socksPort = *lastBuilt_->socksPort;
  }

  // A missing DNS section becomes an empty one, so the fields below reach their own defaults
  // without a check for the section.
  const auto dns = configuration.dns.value_or(entities::PickUpPointConfigResponseDataDns{});
  const bool autoRoute = configuration.tun ? configuration.tun->autoRoute.value_or(false) : false;

  ConfigBuilder builder;
  builder.port = port;
  builder.socksPort = socksPort;
  builder.logLevel = acceptedOr(configuration.logLevel, kLogLevels, kFallbackLogLevel, "log-level");
  builder.clientVersion = context.clientVersion;
  builder.rules = rules;
  builder.profileBuilder = ProfileBuilder{.storeFakeIp = false};
  // An empty fake-IP range counts as missing, and so does an absent one; the listen address is
  // fixed here and not taken from the back end.
  builder.dnsBuilder = DnsBuilder{
      .enable = dns.enable.value_or(false),
      .listen = std::string(kDnsListen),
      .enhancedMode =
          acceptedOr(dns.enhancedMode, kEnhancedModes, kFallbackEnhancedMode, "enhanced-mode"),
      .fakeIpRange = dns.fakeIpRange && !dns.fakeIpRange->empty()
                         ? *dns.fakeIpRange
                         : fallBack("fake-ip-range", std::nullopt, kFallbackFakeIpRange),
      .nameserver = dns.nameserver.value_or(std::vector<std::string>{}),
      .defaultNameserver = dns.defaultNameserver.value_or(std::vector<std::string>{}),
  };
  // Switched on whatever the configuration's own enable says; auto-route is the one tun value
  // taken from it.
  builder.tunBuilder = TunBuilder{.enable = true,
                                  .dnsHijack = std::vector<std::string>{},
                                  .autoRoute = autoRoute,
                                  .autoDetectInterface = false};
  builder.proxiesBuilders = handleProxies(
      configuration.proxies.value_or(std::vector<PickUpPointConfigResponseDataProxies>{}), location,
      context);

  TomlConfigEntity built = builder.build();
  // Stored after the proxies and the build have gone through, so a bad proxy port that throws
  // leaves the previous ports in place for the next build.
  lastBuilt_ = built;
  return built;
}

// Makes one builder per proxy, in the given order. Source and router names go to default proxies
// alone and stay empty for the rest: with a location they are its node code and router name,
// otherwise the proxy's own source and the user's router name.
std::vector<ProxiesBuilder> ConfigStrategyCore::handleProxies(
    const std::vector<PickUpPointConfigResponseDataProxies>& proxies,
    const std::optional<DropOffPointsResponseArray>& location, const ConfigContext& context) {
  std::vector<ProxiesBuilder> builders;
  for (const auto& proxy : proxies) {
    ProxiesBuilder builder;
    std::string sourceName, routerName;
    if (proxy.isDefault.value_or(false)) {
      if (location) {
        // A location without a node code gives an empty source; the proxy's own source is not used
        // in its place.
        sourceName = location->qNodeCode.value_or("");
        routerName = location->routerName.value_or("");
      } else {
        sourceName = proxy.source.value_or("");
        routerName = context.userRouterName;
      }
    }
    builder.sourceName = sourceName;
    builder.routerName = routerName;
    builder.name = proxy.name.value_or("");
    builder.server = proxy.server.value_or("");
    builder.sni = proxy.sni.value_or("");
    // One unreadable port throws out of the loop, so the whole build fails and no proxy is
    // silently left out.
    builder.port = decimalPort(proxy);
    // The user's token is written into the text, so a text built before a new token still carries
    // the old one.
    builder.password = context.token;
    builder.alpn = proxy.alpn.value_or(std::vector<std::string>{});
    builder.skipCertVerify = proxy.skipCertVerify.value_or(false);
    builder.amux = proxy.smux ? proxy.smux->enable.value_or(false) : false;
    builder.amuxConcurrency = proxy.smux ? proxy.smux->concurrency.value_or(0) : 0;
    builder.protocol = std::string(kProtocol);
    builder.quic = false;
    builder.quicMaxStreamInConn = 64;
    builder.enableSession = true;
    builder.amuxMaxAccepts = 16;
    builders.push_back(std::move(builder));
  }
  return builders;
}

// Returns the default port's choice first and the SOCKS choice second, the order transConfig
// reads. For a default of 9000 and a server port of 9001, both free, the result is 9000 and 9001;
// if 9001 is taken, 9000 stays and another port is searched for the second place.
std::array<std::int64_t, 2> ConfigStrategyCore::getPorts(std::int64_t defaultPort,
                                                         std::int64_t serverSocksPort) {
  const bool defaultFree = NetworkUtils::checkPortEnable(defaultPort);
  // The server asking for the default port itself cannot have it twice.
  const bool serverFree =
      serverSocksPort != defaultPort && NetworkUtils::checkPortEnable(serverSocksPort);
  if (defaultFree && serverFree) return {defaultPort, serverSocksPort};
  if (defaultFree) {
    // Also reached when the server asks for the default port: 9000 and 9000 keep the first and
    // search a new second. The port already chosen is handed to the search.
    return {defaultPort, NetworkUtils::getAvailablePorts(1, {defaultPort}).front()};
  }
  if (serverFree) {
    return {NetworkUtils::getAvailablePorts(1, {serverSocksPort}).front(), serverSocksPort};
  }
  const auto pair = NetworkUtils::getAvailablePorts(2);
  return {pair[0], pair[1]};
}

}  // namespace appcore::config
