#pragma once

// Whether the tunnel carries anything: one stream through the core's own HTTP proxy on the
// loopback to a check page, counted as answered only when the first byte of the page came back
// through the relay. A started core with a relay that refuses or is gone carries nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra {

struct RelayCheckTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";

  // "http://host[:port][/path]"; none for any other form.
  static std::optional<RelayCheckTarget> fromUrl(std::string_view url);
};

struct RelayCheckOutcome {
  enum class Kind { answered, relayFailed, coreGone };
  Kind kind = Kind::relayFailed;
  // What went wrong, for the two failures; shown to the user.
  std::string reason;

  static RelayCheckOutcome answered() { return {Kind::answered, {}}; }
};

// One check through 127.0.0.1:`proxyPort`, at most `limit` in all. coreGone when nothing
// listens there.
RelayCheckOutcome checkRelay(std::uint16_t proxyPort, const RelayCheckTarget& target,
                             std::chrono::milliseconds limit);

// The HTTP proxy port of a configuration text; none without one or for a text that does not
// parse.
std::optional<std::uint16_t> localProxyPort(std::string_view configText);

}  // namespace zyvra
